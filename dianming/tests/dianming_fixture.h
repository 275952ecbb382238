// A station holding the sign type with one sign "s1" and two display fields, "f1" named "speed"
// and "f2" named "text" (both disabled, the sign stopped), and the events journal
// "RAZIDArozov" in memory.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dianming_module.h"
#include "events_fixture.h"
#include "hostint.h"

namespace dmtest {

using namespace OSCADA;
using Dianming::sfContr;
using Dianming::sfPrm;

// An events object whose "eventAdd" always fails.
class BrokenEvents : public TSpecial {
public:
    explicit BrokenEvents(const std::string& id) : TSpecial(id) {}
    TVariant objFuncCall(const std::string& id, std::vector<TVariant>& prms,
                         const std::string& user) override {
        if (id == "eventAdd") throw TError(nodePath().c_str(), "The journal is full.");
        return TSpecial::objFuncCall(id, prms, user);
    }
};

class DianmingTest : public ::testing::Test {
protected:
    void SetUp() override {
        sys = std::make_unique<TSYS>();
        // The message log is the process's: start each test with an empty one.
        Mess->clear();
        journal = std::make_unique<daqtest::TestEvents>(*sys);
        sys->daq().at().modAdd(new Dianming::sfTpContr("test"));
        tp().add("s1");
        c().add("f1", 0);
        c().add("f2", 0);
        f1().cfg("FLDNAME").setS("speed");
        f2().cfg("FLDNAME").setS("text");
    }
    void TearDown() override {
        journal.reset();
        sys.reset();
    }

    TTypeDAQ& tp() { return sys->daq().at().at("Dianming").at(); }
    sfContr& c(const std::string& id = "s1") { return dynamic_cast<sfContr&>(tp().at(id).at()); }
    sfPrm& prm(const std::string& id, const std::string& cid = "s1") {
        return dynamic_cast<sfPrm&>(c(cid).at(id).at());
    }
    sfPrm& f1() { return prm("f1"); }
    sfPrm& f2() { return prm("f2"); }

    // The journal's events, oldest first: number, time, then the seven texts.
    std::vector<std::vector<std::string>> events() {
        std::vector<std::vector<std::string>> out;
        for (auto& e : journal->all()) {
            out.push_back({i2s(e.id), i2s(e.tm)});
            out.back().insert(out.back().end(), e.text, e.text + 7);
        }
        return out;
    }
    // The event codes of the journal, in order, each followed by its object when it has one.
    std::vector<std::string> codes() {
        std::vector<std::string> out;
        for (auto& e : events())
            out.push_back(e[5].empty() ? e[4] : e[4] + ":" + e[5] + "=" + e[7].substr(6));
        return out;
    }

    TVariant call(const std::string& fn, std::vector<TVariant> args, const std::string& cid = "s1") {
        return c(cid).objFuncCall(fn, args, "root");
    }

    // A control request on a node's page, as `user`; errors come back as TError.
    static XMLNode page(TCntrNode& node, const std::string& cmd, const std::string& path,
                        const std::string& text = "", const std::string& user = "root") {
        XMLNode r(cmd);
        r.setAttr("path", path)->setAttr("user", user)->setText(text);
        node.cntrCmd(&r);
        return r;
    }
    // The entry at `path` of an info reply, or nullptr.
    static XMLNode* entry(const XMLNode& info, const std::string& path) {
        return info.childSize() ? TCntrNode::ctrId(info.childGet(0), path, true) : nullptr;
    }

    // Messages of at least `level` under `category`.
    static std::vector<std::string> messages(const std::string& category, int level = TMess::Error) {
        std::vector<TMess::SRec> recs;
        Mess->get(0, 0, recs, category, level);
        std::vector<std::string> out;
        for (auto& r : recs) out.push_back(r.mess);
        return out;
    }

    std::unique_ptr<TSYS> sys;
    std::unique_ptr<daqtest::TestEvents> journal;
};

}  // namespace dmtest
