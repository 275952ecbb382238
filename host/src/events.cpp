// The events journal: a special module that keeps the events objects of the installation send it
// (through its script function "eventAdd") in the station database, and lists them.
#include "events.h"

namespace OSCADA {

namespace {
const char* kTable = "Events";
const char* kCreate =
    "CREATE TABLE IF NOT EXISTS \"Events\" (\"ID\" INTEGER PRIMARY KEY AUTOINCREMENT, \"TM\" INTEGER, "
    "\"SRC\" TEXT, \"CLASS\" TEXT, \"CODE\" TEXT, \"OBJ\" TEXT, \"T5\" TEXT, \"T6\" TEXT, \"T7\" TEXT)";
}  // namespace

EventsJournal::EventsJournal(const std::string& id) : TSpecial(id) {
    modInfoMainSet("Events journal", "Special", "1.0", "", "Keeps the events of the installation.", "", "");
}

int64_t EventsJournal::add(const std::vector<std::string>& rec) {
    std::vector<TVariant> args{TVariant((long long)TSYS::sysTm())};
    for (size_t i = 0; i < 7; i++) args.push_back(TVariant(i < rec.size() ? rec[i] : std::string()));
    StationStore* st = StationStore::get();
    if (!st) {
        std::lock_guard<std::mutex> lk(mMemM);
        mMem.push_back(args);
        return mMem.size();
    }
    int64_t id = 0;
    st->inTransaction([&] {
        st->exec(kCreate);
        st->exec("INSERT INTO \"Events\" (\"TM\",\"SRC\",\"CLASS\",\"CODE\",\"OBJ\",\"T5\",\"T6\",\"T7\") "
                 "VALUES (?,?,?,?,?,?,?,?)",
                 args);
        id = st->query("SELECT last_insert_rowid() AS id")[0]["id"].getI();
    });
    return id;
}

std::vector<std::vector<std::string>> EventsJournal::list(size_t limit) {
    std::vector<std::vector<std::string>> out;
    StationStore* st = StationStore::get();
    if (!st) {
        std::lock_guard<std::mutex> lk(mMemM);
        for (size_t i = (limit && mMem.size() > limit) ? mMem.size() - limit : 0; i < mMem.size(); i++) {
            std::vector<std::string> r{i2s(i + 1)};
            for (auto& v : mMem[i]) r.push_back(v.getS());
            out.push_back(r);
        }
        return out;
    }
    if (!st->tableExists(kTable)) return out;
    auto rows = st->query("SELECT * FROM (SELECT * FROM \"Events\" ORDER BY \"ID\" DESC LIMIT ?) ORDER BY \"ID\"",
                          {TVariant((long long)(limit ? limit : 1000000))});
    for (auto& r : rows)
        out.push_back({r["ID"].getS(), r["TM"].getS(), r["SRC"].getS(), r["CLASS"].getS(), r["CODE"].getS(),
                       r["OBJ"].getS(), r["T5"].getS(), r["T6"].getS(), r["T7"].getS()});
    return out;
}

TVariant EventsJournal::objFuncCall(const std::string& id, std::vector<TVariant>& prms, const std::string& user) {
    if (id == "eventAdd") {
        std::vector<std::string> rec;
        for (auto& p : prms) rec.push_back(p.getS());
        return TVariant((long long)add(rec));
    }
    if (id == "eventCount") return TVariant((long long)list(0).size());
    return TSpecial::objFuncCall(id, prms, user);
}

void EventsJournal::cntrCmdProc(XMLNode* opt) {
    if (opt->name() == "info") {
        TModule::cntrCmdProc(opt);
        if (ctrMkNode("area", opt, -1, "/ev", "Events", 0444, "root", "DAQ"))
            ctrMkNode("table", opt, -1, "/ev/list", "Events", 0444, "root", "DAQ");
        return;
    }
    if (opt->attr("path") == "/ev/list" && ctrChkNode(opt, "get", 0444, "root", "DAQ", SEC_RD)) {
        for (auto& r : list(s2i(opt->attr("limit")))) {
            XMLNode* el = opt->childAdd("ev");
            static const char* cols[] = {"id", "tm", "src", "class", "code", "obj", "t5", "t6", "t7"};
            for (size_t i = 0; i < r.size() && i < 9; i++) el->setAttr(cols[i], r[i]);
        }
    } else
        TModule::cntrCmdProc(opt);
}

std::string TSpecial::objName() { return "TModule:TSpecial"; }

}  // namespace OSCADA
