// What the objects of many parameters share: field definitions (one for every field that has the
// same one), attribute units and the archives' locks. Sharing must never let a change of one
// field, unit or archive show in another.
#include <thread>

#include "host_fixture.h"

namespace hosttest {

namespace {

// An object with attributes and nothing else.
class Obj : public TValue {
public:
    explicit Obj(const std::string& id) : mId(id) {}
    std::string nodeName() const override { return mId; }

private:
    std::string mId;
};

TFld* volumeFld() { return new TFld("VOLUME", "Volume", TFld::Integer, TFld::NoWrite, "5", "0", "0;100"); }

class SharedDefsTest : public ::testing::Test {
protected:
    void SetUp() override { sys = std::make_unique<TSYS>(); }
    std::unique_ptr<TSYS> sys;
};

TEST_F(SharedDefsTest, AChangedFieldLeavesTheFieldsWithTheSameDefinitionAsTheyWere) {
    TElem a("a"), b("b");
    a.fldAdd(volumeFld());
    b.fldAdd(volumeFld());
    Obj oa("oa"), ob("ob");
    oa.vlElemAtt(&a);
    ob.vlElemAtt(&b);

    TFld& fa = a.fldAt(0);
    fa.setDescr("Vehicles");
    fa.setFlg(TFld::NoFlag);
    fa.setValues("0;50");
    fa.setLen(3);
    fa.setDef("7");
    TFld copy = b.fldAt(0);
    copy.setSelNames("x");

    const TFld& fb = b.fldAt(0);
    EXPECT_EQ(fb.descr(), "Volume");
    EXPECT_EQ(fb.flg(), unsigned(TFld::NoWrite));
    EXPECT_EQ(fb.values(), "0;100");
    EXPECT_EQ(fb.len(), 5);
    EXPECT_EQ(fb.def(), "0");
    EXPECT_EQ(fb.selNames(), "");
    EXPECT_EQ(copy.selNames(), "x");
    EXPECT_EQ(copy.descr(), "Volume");
    EXPECT_EQ(fa.descr(), "Vehicles");
    EXPECT_EQ(fa.defVal().getI(), 7);

    // The attributes follow their own field: only the changed one takes user writes now.
    EXPECT_EQ(oa.vlAt("VOLUME").at().fld().descr(), "Vehicles");
    EXPECT_NO_THROW(oa.vlAt("VOLUME").at().setI(5));
    EXPECT_EQ(ob.vlAt("VOLUME").at().fld().descr(), "Volume");
    EXPECT_THROW(ob.vlAt("VOLUME").at().setI(5), TError);

    // A field changed back to what the others have is one of them again, and stays apart.
    fa.setDescr("Volume");
    EXPECT_EQ(fa.descr(), "Volume");
    EXPECT_EQ(fb.descr(), "Volume");
}

TEST_F(SharedDefsTest, UnitsAreEachAttributesOwn) {
    TElem el("e");
    el.fldAdd(volumeFld());
    el.fldAdd(new TFld("SPEED", "Speed", TFld::Integer, TFld::NoWrite));
    Obj o1("o1"), o2("o2");
    o1.vlElemAtt(&el);
    o2.vlElemAtt(&el);
    for (Obj* o : {&o1, &o2}) {
        o->vlAt("VOLUME").at().setUnit("vehicles");
        o->vlAt("SPEED").at().setUnit("km/h");
    }
    o2.vlAt("SPEED").at().setUnit("mph");
    o1.vlAt("VOLUME").at().setUnit("");
    EXPECT_EQ(o1.vlAt("VOLUME").at().unit(), "");
    EXPECT_EQ(o2.vlAt("VOLUME").at().unit(), "vehicles");
    EXPECT_EQ(o1.vlAt("SPEED").at().unit(), "km/h");
    EXPECT_EQ(o2.vlAt("SPEED").at().unit(), "mph");
}

// Threads build, read and drop elements of the same definitions and units at once, as the
// enables of many controllers on control-request threads do; each also has a field of its own.
TEST_F(SharedDefsTest, DefinitionsAndUnitsFromOtherThreads) {
    const char* ids[] = {"NUMBER", "VOLUME", "SMALL", "TRUCK", "OCCUPANCY", "SPEED", "GAP", "HEADWAY"};
    std::vector<std::thread> th;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; t++)
        th.emplace_back([&, t] {
            for (int round = 0; round < 100; round++) {
                TElem el("zone");
                for (const char* id : ids)
                    el.fldAdd(new TFld(id, std::string("Zone ") + id, TFld::Integer, TFld::NoWrite));
                el.fldAdd(new TFld("OWN", "Own " + std::to_string(t), TFld::String, TFld::NoFlag));
                Obj o("o" + std::to_string(t));
                o.vlElemAtt(&el);
                o.vlAt("SPEED").at().setUnit(round % 2 ? "km/h" : "mph");
                o.vlAt("OWN").at().setUnit("unit " + std::to_string(t));
                for (unsigned i = 0; i < el.fldSize() - 1; i++)
                    if (el.fldAt(i).descr() != std::string("Zone ") + ids[i]) wrong++;
                if (el.fldAt(el.fldSize() - 1).descr() != "Own " + std::to_string(t)) wrong++;
                if (o.vlAt("SPEED").at().unit() != (round % 2 ? "km/h" : "mph")) wrong++;
                if (o.vlAt("OWN").at().unit() != "unit " + std::to_string(t)) wrong++;
            }
        });
    for (auto& t : th) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Archives share a few locks: many of them written at once from several threads (an in-memory
// archive each, no store) keep exactly their own values.
TEST_F(SharedDefsTest, ArchivesFromOtherThreads) {
    constexpr int kThreads = 4, kAttrs = 40, kVals = 30;
    TElem el("e");
    for (int a = 0; a < kAttrs; a++) el.fldAdd(new TFld(("A" + std::to_string(a)).c_str(), "", TFld::Integer, 0));
    std::vector<std::unique_ptr<Obj>> objs;
    for (int t = 0; t < kThreads; t++) {
        objs.push_back(std::make_unique<Obj>("o" + std::to_string(t)));
        objs.back()->vlElemAtt(&el);
        for (int a = 0; a < kAttrs; a++) objs.back()->vlArchCreate("A" + std::to_string(a));
    }
    std::vector<std::thread> th;
    for (int t = 0; t < kThreads; t++)
        th.emplace_back([&, t] {
            for (int v = 1; v <= kVals; v++)
                for (int a = 0; a < kAttrs; a++)
                    objs[t]->vlAt("A" + std::to_string(a)).at().setI(t * 100000 + a * 100 + v, int64_t(v) * 1000000);
        });
    for (auto& t : th) t.join();
    for (int t = 0; t < kThreads; t++)
        for (int a = 0; a < kAttrs; a++) {
            std::vector<std::pair<int64_t, TVariant>> vals;
            objs[t]->vlAt("A" + std::to_string(a)).at().arch().at().getVals(vals);
            ASSERT_EQ(vals.size(), size_t(kVals)) << t << " " << a;
            for (int v = 1; v <= kVals; v++) {
                EXPECT_EQ(vals[v - 1].first, int64_t(v) * 1000000);
                EXPECT_EQ(vals[v - 1].second.getI(), t * 100000 + a * 100 + v);
            }
        }
}

}  // namespace

}  // namespace hosttest
