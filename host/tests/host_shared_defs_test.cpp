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

// A node whose children the test adds and deletes directly.
class Leaf : public TCntrNode {
public:
    explicit Leaf(const std::string& id) : mId(id) { alive++; }
    ~Leaf() override { alive--; }
    std::string nodeName() const override { return mId; }
    static std::atomic<int> alive;

private:
    std::string mId;
};
std::atomic<int> Leaf::alive{0};

class Parent : public TCntrNode {
public:
    Parent() { mGrp = grpAdd("n_"); }
    std::string nodeName() const override { return "parent"; }
    void add(const std::string& id, int pos = -1) { chldAdd(mGrp, new Leaf(id), pos); }
    void del(const std::string& id) { chldDel(mGrp, id); }
    AutoHD<TCntrNode> at(const std::string& id) const { return chldAt(mGrp, id, true); }
    std::string list() const {
        std::vector<std::string> ls;
        chldList(mGrp, ls);
        std::string o;
        for (auto& id : ls) o += (o.empty() ? "" : ",") + id;
        return o;
    }

private:
    int8_t mGrp;
};

// Children added at any place and deleted keep their order, and each name finds its own node.
TEST_F(SharedDefsTest, ChildrenKeepTheirOrderAndNamesThroughAddsAtAPlaceAndDeletes) {
    Parent p;
    struct Step {
        char op;  // '+' add at `pos`, '-' delete
        const char* id;
        int pos;
        const char* list;
    };
    const Step steps[] = {
        {'+', "m", -1, "m"},          {'+', "b", -1, "m,b"},        {'+', "z", 0, "z,m,b"},
        {'+', "a", 1, "z,a,m,b"},     {'+', "q", 99, "z,a,m,b,q"},  {'-', "m", 0, "z,a,b,q"},
        {'+', "m", 2, "z,a,m,b,q"},   {'-', "z", 0, "a,m,b,q"},     {'-', "q", 0, "a,m,b"},
        {'+', "c", 3, "a,m,b,c"},
    };
    for (const Step& st : steps) {
        if (st.op == '+')
            p.add(st.id, st.pos);
        else
            p.del(st.id);
        EXPECT_EQ(p.list(), st.list) << st.op << st.id;
        std::string ls = st.list;
        for (size_t b = 0; b <= ls.size();) {
            size_t e = std::min(ls.find(',', b), ls.size());
            std::string id = ls.substr(b, e - b);
            AutoHD<TCntrNode> h = p.at(id);
            ASSERT_FALSE(h.freeStat()) << id;
            EXPECT_EQ(h.at().nodeName(), id);
            EXPECT_EQ(h.at().nodePath(), "/n_" + id);  // found under its group by the parent
            b = e + 1;
        }
    }
    EXPECT_TRUE(p.at("z").freeStat());
    EXPECT_THROW(p.add("a"), TError);  // already there
    EXPECT_EQ(p.list(), "a,m,b,c");
}

// Handles are taken, copied and dropped on several threads while the node is deleted and added
// again: each node lives as long as a handle to it and is deleted exactly once.
TEST_F(SharedDefsTest, HandlesFromOtherThreadsWhileTheNodeComesAndGoes) {
    int before = Leaf::alive;
    {
        Parent p;
        std::atomic<bool> stop{false};
        std::atomic<int> wrong{0};
        std::vector<std::thread> th;
        for (int t = 0; t < 3; t++)
            th.emplace_back([&] {
                while (!stop) {
                    AutoHD<TCntrNode> h = p.at("x");
                    if (h.freeStat()) continue;
                    AutoHD<TCntrNode> copy = h;
                    h.free();
                    if (copy.at().nodeName() != "x") wrong++;
                }
            });
        for (int i = 0; i < 300; i++) {
            p.add("x");
            p.del("x");
        }
        stop = true;
        for (auto& t : th) t.join();
        EXPECT_EQ(wrong.load(), 0);
        EXPECT_EQ(Leaf::alive, before);
        p.add("y");
        EXPECT_EQ(Leaf::alive, before + 1);
    }
    EXPECT_EQ(Leaf::alive, before);  // the parent's children go with it
}

}  // namespace

}  // namespace hosttest
