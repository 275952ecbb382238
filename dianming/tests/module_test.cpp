// The sign type: its entry points, the stored fields of signs and display fields, a new sign's and
// a new field's defaults, and the controller's field accessors.
#include "dianming_fixture.h"

// The two entry points are declared by hand with C linkage, so their names and signatures must
// stay the same as in the module or the test no longer links.
extern "C" OSCADA::TModule::SAt module(int n_mod);
extern "C" OSCADA::TModule* attach(const OSCADA::TModule::SAt& AtMod, const std::string& source);

namespace dmtest {
namespace {

// One expected row of a structure, in the order of the initialisers below. For a number, vals is
// the range "min;max"; for a selectable field it lists the stored keys, and names holds their
// titles in the same order.
struct FldCase {
    const char* id;
    const char* descr;
    TFld::Type type;
    unsigned flg;
    int len;
    const char* def;
    const char* vals;
    const char* names;
};

void expectFields(TElem& el, const std::vector<FldCase>& want) {
    // Stops here when the sizes differ, so the loop never asks for a field past the end. It leaves
    // only this helper; the calling test goes on with its next check.
    ASSERT_EQ(el.fldSize(), want.size());
    for (unsigned i = 0; i < want.size(); i++) {
        // Fields are compared by position, so a new field has to be put into the table at the
        // place where the module registers it.
        TFld& f = el.fldAt(i);
        SCOPED_TRACE(want[i].id);
        EXPECT_EQ(f.name(), want[i].id);
        EXPECT_EQ(f.descr(), want[i].descr);
        EXPECT_EQ(f.type(), want[i].type);
        EXPECT_EQ(f.flg(), want[i].flg);
        EXPECT_EQ(f.len(), want[i].len);
        EXPECT_EQ(f.def(), want[i].def);
        EXPECT_EQ(f.values(), want[i].vals);
        EXPECT_EQ(f.selNames(), want[i].names);
    }
}

TEST_F(DianmingTest, EntryPointsOfferOnlyTheSignModule) {
    EXPECT_TRUE(module(0) == TModule::SAt("Dianming", "DAQ", 20));
    EXPECT_TRUE(module(1) == TModule::SAt("", "", 0));
    // A negative index gets the same empty answer as one past the end, which tells the host that
    // there is nothing more to load.
    EXPECT_TRUE(module(-1) == TModule::SAt("", "", 0));
    // Name, type and version must all match: version 19 or a lower-case name yields no module
    // object.
    EXPECT_EQ(attach(TModule::SAt("Dianming", "DAQ", 19), "x"), nullptr);
    EXPECT_EQ(attach(TModule::SAt("dianming", "DAQ", 20), "x"), nullptr);
    EXPECT_EQ(tp().modInfo("Name"), "Dianming communication");
    EXPECT_EQ(tp().modInfo("Version"), "0.1.0");
    EXPECT_EQ(tp().modInfo("Description"), "Provides communication to Dianming equipments.");
    // Nine characters are the colon and the eight letters of the module name; what stands before
    // them is left open.
    EXPECT_EQ(c().objName().substr(c().objName().size() - 9), ":Dianming");
}

// Both structures decide how signs and fields are stored, so a changed name, length, default or
// order shows up here. The expected texts include the Russian descriptions exactly as users see
// them.
TEST_F(DianmingTest, TypeRegistersTheSignAndDisplayFieldStructures) {
    const unsigned S = TFld::Selectable, N = TFld::NoFlag;
    expectFields(tp(), {{"PRM_BD", "Parameters table", TFld::String, N, 30, "system", "", ""},
                        {"SCHEDULE", "Schedule of the calculation", TFld::String, N, 100, "1", "", ""},
                        {"PRIOR", "Calculate task priority", TFld::Integer, N, 3, "0", "-1;199", ""},
                        {"WORKMODE", "Режим работы", TFld::String, S, 1, "E", "E", "Эмуляция"},
                        {"ADDR", "Адрес оборудования", TFld::String, N, 30, "localhost", "", ""},
                        {"BUFFERSIZE", "Buffer size", TFld::Integer, N, 3, "20000", "5000;10000000", ""},
                        {"WIDTH", "Ширина экрана (пикс)", TFld::Integer, N, 3, "20", "0;999", ""},
                        {"HEIGHT", "Высота экрана (пикс)", TFld::Integer, N, 3, "20", "0;999", ""},
                        {"TWILIGHT", "Расписание", TFld::String, N, 50, "", "", ""},
                        {"BRIGHTNESS", "Коэффициент яркости (%)", TFld::Integer, N, 3, "100", "0;200", ""},
                        {"EVENTPATH", "Объект событий", TFld::String, N, 20, "RAZIDArozov", "", ""}});
    ASSERT_EQ(tp().tpPrmSize(), 1u);
    TTypeParam& pt = tp().tpPrmAt(0);
    // The three parts are joined so that one comparison shows them all. The last one, PRM_BD,
    // names the sign's field that holds the name of the parameters table.
    EXPECT_EQ(pt.name + "/" + pt.descr + "/" + pt.db, "std/Standard/PRM_BD");
    EXPECT_FALSE(pt.isPrmCntr);
    expectFields(pt, {{"ORDER", "Order display", TFld::Integer, N, 2, "1", "1;99", ""},
                      {"FLDTYPE", "Тип поля", TFld::String, S, 1, "I", "S;T;t;X",
                       "Знак;Табличка;Текст таблички;Текст"},
                      {"FLDNAME", "Имя поля", TFld::String, N, 20, "", "", ""},
                      {"FLDOEDER", "Order in field", TFld::Integer, N, 1, "1", "1;9", ""},
                      {"WINLEFT", "Левая координата окна", TFld::Integer, N, 3, "0", "0;999", ""},
                      {"WINTOP", "Верхняя координата окна", TFld::Integer, N, 3, "0", "0;999", ""},
                      {"WINWIDTH", "Ширина окна", TFld::Integer, N, 3, "20", "0;999", ""},
                      {"WINHEIGHT", "Высота окна", TFld::Integer, N, 3, "20", "0;999", ""},
                      {"FILEPATH", "Путь к файлам", TFld::String, N, 40, "", "", ""},
                      {"BLACK", "Name of black file", TFld::String, N, 20, "", "", ""},
                      {"FONT", "Шрифт", TFld::String, N, 30, "Calibri;10;1", "", ""},
                      {"DBMIME", "БД изображений", TFld::String, N, 50, "", "", ""}});
}

TEST_F(DianmingTest, NewSignAndNewFieldHoldTheirDefaults) {
    // The table name is built from a fixed prefix and the sign's id, so two signs do not share a
    // parameters table by default.
    EXPECT_EQ(c().cfg("PRM_BD").getS(), "DianmingPrm_s1");
    tp().add("sign1");
    EXPECT_EQ(c("sign1").cfg("PRM_BD").getS(), "DianmingPrm_sign1");
    EXPECT_EQ(c().priority, 0);
    // The period is in nanoseconds: the default schedule "1" means one second, which is 1e9.
    EXPECT_EQ(c().period(), 1e9);
    EXPECT_EQ(c().getAddr(), "localhost");
    EXPECT_EQ(c().getBUfferSize(), 20000);
    EXPECT_EQ(c().getKeepalive(), 3);
    EXPECT_EQ(c().getRefresh(), 600);
    EXPECT_EQ(c().getWorkState(), 0);
    EXPECT_EQ(c().getErrorCode(), 65535);
    EXPECT_EQ(c().getLastExchangeTime(), 0);
    EXPECT_EQ(c().getLastOutputTime(), 0);

    EXPECT_EQ(f1().cfg("FLDTYPE").getS(), "I");
    EXPECT_EQ(f1().cfg("FONT").getS(), "Calibri;10;1");
    EXPECT_EQ(f1().cfg("WINLEFT").getI(), 0);
    EXPECT_EQ(f1().cfg("WINTOP").getI(), 0);
    EXPECT_EQ(f1().cfg("WINWIDTH").getI(), 20);
    EXPECT_EQ(f1().cfg("WINHEIGHT").getI(), 20);
    // This name comes from the fixture; the default of FLDNAME is empty.
    EXPECT_EQ(f1().getFldName(), "speed");
    EXPECT_EQ(f1().getValueNew(), "");
    EXPECT_EQ(f1().getValueCur(), "");
    // The attribute exists from creation on, read-only for users, unset until the first output.
    ASSERT_TRUE(f1().vlPresent("VALUE"));
    EXPECT_EQ(f1().vlAt("VALUE").at().fld().descr(), "Вывод");
    EXPECT_EQ(f1().vlAt("VALUE").at().fld().flg(), (unsigned)TFld::NoWrite);
    // The flag stops an ordinary write to the attribute; the sign's own outputs reach it through
    // setValueCur().
    EXPECT_THROW(f1().vlAt("VALUE").at().setS("x"), TError);
}

// Neither accessor is the negation of the other: for an empty text or a lower-case letter both are
// false. Code that needs one mode has to ask for that mode.
TEST_F(DianmingTest, WorkModeAccessorsCompareExactly) {
    struct {
        const char* mode;
        bool emul, autonom;
    } cases[] = {
        {"E", true, false}, {"A", false, true}, {"", false, false}, {"e", false, false}, {"a", false, false}};
    for (auto& k : cases) {
        c().cfg("WORKMODE").setS(k.mode);
        EXPECT_EQ(c().isEmulation(), k.emul) << k.mode;
        EXPECT_EQ(c().isAutonomous(), k.autonom) << k.mode;
        // The script function hands out the stored text unchanged, even when it matches neither
        // mode.
        EXPECT_EQ(call("getWorkMode", {}).getS(), k.mode);
    }
}

TEST_F(DianmingTest, SetTwilightStoresAndMarksTheSignModifiedEvenWhenUnchanged) {
    c().setTwilight("Bright.lighting.schedule.RESULT");
    EXPECT_EQ(c().getTwilight(), "Bright.lighting.schedule.RESULT");
    // Clears the mark left by the first call, so the mark checked below can come only from the
    // second call with the same text.
    c().modifClr();
    c().setTwilight("Bright.lighting.schedule.RESULT");
    EXPECT_TRUE(c().isModify(TCntrNode::Self));
}

}  // namespace
}  // namespace dmtest
