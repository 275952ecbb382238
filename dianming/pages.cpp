// The control pages of a sign and of a display field: the sign's state and error code, the command
// to output, the link to a brightness schedule, a field's images database and table, and its
// output and requested values.
#include "dianming_module.h"

namespace Dianming {

namespace {

// Database types whose databases can hold the images of a sign.
const char* const kImageDbTypes = "FireBird:SQLite:MySQL:PostgreSQL";

// Builds the ";"-separated form that sel_list takes: {"a", "b"} gives "a;b" and an empty vector
// gives "". Items are not escaped.
std::string joined(const std::vector<std::string>& ls) {
    std::string rez;
    for (size_t i = 0; i < ls.size(); i++) rez += (i ? ";" : "") + ls[i];
    return rez;
}

// Whether `type` is one of the ":"-separated items of `list`.
bool listHas(const std::string& list, const std::string& type) {
    // The parser moves `off` past each item, and the bound on `off` ends the search when nothing
    // matches. Whole items are compared, so "SQL" does not match "MySQL"; an empty list gives
    // false.
    for (int off = 0; off < (int)list.size();)
        if (TSYS::strSepParse(list, 0, ':', &off) == type) return true;
    return false;
}

}  // namespace

// An "info" request describes the page and returns; other requests are matched by path, and what
// no branch takes goes to TController. Most conditions also include the access check, so a
// different command on such a path still falls through to the base class.
void sfContr::cntrCmdProc(XMLNode* opt) {
    if (opt->name() == "info") {
        // The base class goes first because the calls below adjust or remove nodes of the page it
        // has built.
        TController::cntrCmdProc(opt);
        // Settings created with this permission can be edited only while the sign is stopped.
        int runPerm = startStat() ? 0444 : 0664;
        ctrMkNode("fld", opt, -1, "/cntr/cfg/SCHEDULE", cfg("SCHEDULE").fld().descr(), runPerm, "root", "DAQ",
                  4, "tp", "str", "dest", "sel_ed", "sel_list", TMess::labSecCRONsel().c_str(), "help",
                  TMess::labSecCRON().c_str());
        ctrMkNode("fld", opt, -1, "/cntr/cfg/PRIOR", cfg("PRIOR").fld().descr(), runPerm, "root", "DAQ", 1,
                  "help", TMess::labTaskPrior().c_str());
        std::string addrHelp = std::string(mod->I18N("Addres of Dianming device.")) + "\n" +
                               mod->I18N("Also you set port like ") + "\"localhost:161\"";
        // Read-only while running, since the task resolves the address once at its start and a
        // later edit would have no effect until a restart.
        ctrMkNode("fld", opt, -1, "/cntr/cfg/ADDR", cfg("ADDR").fld().descr(), runPerm, "root", "DAQ", 2,
                  "tp", "str", "help", addrHelp.c_str());
        // STATUS and ERROR are not stored fields; the branches below answer them from workState
        // and errorCode.
        ctrMkNode("fld", opt, -1, "/cntr/cfg/STATUS", mod->I18N("Статус"), 0444, "root", "DAQ", 1, "tp", "str");
        ctrMkNode("fld", opt, -1, "/cntr/cfg/ERROR", mod->I18N("Ошибки"), 0444, "root", "DAQ", 1, "tp", "str");
        // Stays editable while the sign runs. The choices come from a separate request to
        // /cfg/twilight_ls, answered below, and "sel_ed" also accepts typed text.
        ctrMkNode("fld", opt, -1, "/cntr/cfg/TWILIGHT", mod->I18N("Модуль модуль расписания яркости"), 0664,
                  "root", "DAQ", 2, "dest", "sel_ed", "select", "/cfg/twilight_ls");
        // A command node arrives as a "set" on this path; it only marks an output as owed, and the
        // task performs it at its next pass.
        ctrMkNode("comm", opt, -1, "/cntr/cfg/needout", mod->I18N("Команда на вывод"), 0664, "root", "DAQ");
        ctrRemoveNode(opt, "/cntr/cfg/LOGON");
        ctrRemoveNode(opt, "/cntr/cfg/LOGPATH");
        // Hidden from the page only: the stored field and its default remain.
        ctrRemoveNode(opt, "/cntr/cfg/BUFFERSIZE");
        return;
    }

    std::string a_path = opt->attr("path");
    if (a_path == "/cntr/cfg/DBG" && ctrChkNode(opt, "get", 0440, "root", "DAQ", SEC_RD))
        opt->setText(getDebugText());
    else if (a_path == "/cntr/cfg/STATUS" && ctrChkNode(opt, "get", 0440, "root", "DAQ", SEC_RD))
        opt->setText(i2s(workState));
    else if (a_path == "/cntr/cfg/ERROR" && ctrChkNode(opt, "get", 0440, "root", "DAQ", SEC_RD))
        opt->setText(i2s(errorCode));
    else if (a_path == "/cntr/cfg/reboot" && ctrChkNode(opt, "set", 0660, "root", "DAQ", SEC_WR)) {
        // Accepted; the emulated sign has nothing to restart.
    } else if (a_path == "/cntr/cfg/needout" && ctrChkNode(opt, "set", 0660, "root", "DAQ", SEC_WR))
        setNeedOutput();
    else if (a_path == "/cntr/cfg/TWILIGHT") {
        // Read and write are tested separately because this branch is chosen by path alone, so it
        // has to sort out the command itself.
        if (ctrChkNode(opt, "get", 0664, "root", "DAQ", SEC_RD)) opt->setText(getTwilight());
        if (ctrChkNode(opt, "set", 0664, "root", "DAQ", SEC_WR)) setTwilight(opt->text());
    } else if (a_path == "/cfg/twilight_ls" && ctrChkNode(opt, "get", 0444, "root", "root", SEC_RD))
        SYS->daq().at().ctrListPrmAttr(opt, getTwilight(), true, '.');
    else if (a_path == "/br/blk_" || a_path == "/scheme/sch") {
        // Sign blocks and schemes are not kept by the emulated sign: the access is checked and
        // nothing more happens.
        if (!ctrChkNode(opt, "get", 0664, "root", "DAQ", SEC_RD) &&
            !ctrChkNode(opt, "add", 0664, "root", "DAQ", SEC_WR))
            ctrChkNode(opt, "del", 0664, "root", "DAQ", SEC_WR);
    } else if (a_path == "/scheme/nmb" && ctrChkNode(opt, "get", 0444, "root", "root", SEC_RD)) {
    } else
        TController::cntrCmdProc(opt);
}

// Works like the sign's page: "info" describes the nodes, other requests go by path, and the rest
// is left to TParamContr. The database and table nodes are two views of the one stored DBMIME
// value.
void sfPrm::cntrCmdProc(XMLNode* opt) {
    if (opt->name() == "info") {
        TParamContr::cntrCmdProc(opt);
        std::vector<std::string> all, dbs;
        SYS->db().at().dbList(all);
        // The type is the part of the address before the first ".", so "SQLite.img" is tested as
        // "SQLite" and is listed, while a database of a type outside the list is left out.
        for (const std::string& db : all)
            if (listHas(kImageDbTypes, TSYS::strSepParse(db, 0, '.'))) dbs.push_back(db);
        // Editable only while the field is disabled.
        ctrMkNode("fld", opt, -1, "/prm/cfg/namedb", mod->I18N("DB"), enableStat() ? 0444 : 0664, "root",
                  "DAQ", 4, "tp", "str", "dest", "select", "sel_list", joined(dbs).c_str(), "help",
                  "Database contain");
        // Without a database there is nothing to take tables from, so the table node is left out
        // until one is chosen.
        if (!getDB().empty()) {
            // A database that is not there (removed, or mistyped in DBMIME) leaves the page whole
            // and the field editable: its table is then a plain text, and the help says why.
            AutoHD<TBD> db;
            // A failed lookup throws; swallowing the error leaves `db` free, and freeStat() below
            // then stands for "not present".
            try {
                db = SYS->db().at().nodeAt(getDB(), 0, '.');
            } catch (TError&) {
            }
            std::vector<std::string> tbls;
            std::string help;
            if (!db.freeStat())
                db.at().allowList(tbls, true);
            else
                help = TSYS::strMess(mod->I18N("The database '%s' is not present."), getDB().c_str());
            // An empty "dest" makes this a plain text field, so the table name can still be typed
            // when no list can be read.
            XMLNode* tbl =
                ctrMkNode("fld", opt, -1, "/prm/cfg/nametbl", mod->I18N("Table"), enableStat() ? 0444 : 0664,
                          "root", "DAQ", 3, "tp", "str", "dest", db.freeStat() ? "" : "select", "sel_list",
                          joined(tbls).c_str());
            // The node pointer is tested first because no node may have been created. The help is
            // set afterwards, as it exists only for a missing database.
            if (tbl && !help.empty()) tbl->setAttr("help", help);
        }
        ctrMkNode("fld", opt, -1, "/prm/cfg/VALUE", mod->I18N("Вывод"), 0444, "root", "DAQ", 2, "tp", "str",
                  "help", mod->I18N("Выведенное значение"));
        // Unlike the database and table, a request may be entered while the field is enabled.
        ctrMkNode("fld", opt, -1, "/prm/cfg/VALUENEW", mod->I18N("Запрос"), 0664, "root", "DAQ", 2, "tp",
                  "str", "help", mod->I18N("Значение для вывода"));
        ctrRemoveNode(opt, "/prm/cfg/ORDER");
        ctrRemoveNode(opt, "/prm/cfg/FLDOEDER");
        return;
    }

    std::string a_path = opt->attr("path");
    if (a_path == "/prm/cfg/IO" && ctrChkNode(opt, "SnthHgl", 0664, "root", "DAQ", SEC_RD)) {
        // Colours a whole line that begins with "#", up to the line break.
        opt->childAdd("rule")
            ->setAttr("expr", "^#[^\n]*")
            ->setAttr("color", "gray")
            ->setAttr("font_italic", "1");
        // Covers the start of a line up to the first ":", so in "*s.speed:5" it takes "*s.speed".
        // The next expression is broader and matches that text as well, hence the narrower rule
        // comes first.
        opt->childAdd("rule")->setAttr("expr", "^\\*[sirb]\\.[^\\:]*")->setAttr("color", "darkorange");
        opt->childAdd("rule")->setAttr("expr", "^.*\\.[^\\:]*")->setAttr("color", "darkblue");
        opt->childAdd("rule")->setAttr("expr", "\\:")->setAttr("color", "blue");
    } else if (a_path == "/prm/cfg/namedb") {
        if (ctrChkNode(opt, "get", 0664, "root", "DAQ", SEC_RD)) opt->setText(getDB());
        // Replaces only the part before ":". With "SQLite.img:signs" stored, setting "MySQL.main"
        // leaves "MySQL.main:signs", so the old table name is carried over to the new database.
        if (ctrChkNode(opt, "set", 0664, "root", "DAQ", SEC_WR)) setDB(opt->text());
    } else if (a_path == "/prm/cfg/nametbl") {
        if (ctrChkNode(opt, "get", 0664, "root", "DAQ", SEC_RD)) opt->setText(getTbl());
        // The counterpart of setDB: the database part is kept and the table part replaced.
        if (ctrChkNode(opt, "set", 0664, "root", "DAQ", SEC_WR)) setTbl(opt->text());
    } else if (a_path == "/prm/cfg/VALUE") {
        if (ctrChkNode(opt, "get", 0664, "root", "DAQ", SEC_RD)) opt->setText(getValueCur());
        if (ctrChkNode(opt, "set", 0664, "root", "DAQ", SEC_WR)) setValueCur(opt->text());
    } else if (a_path == "/prm/cfg/VALUENEW") {
        if (ctrChkNode(opt, "get", 0664, "root", "DAQ", SEC_RD)) opt->setText(getValueNew());
        // Owes an output only when the text differs from the shown value: with "60" shown, "70" is
        // output at the next pass, while "60" is stored without a new output. The script's
        // setValue differs in that it owes one either way.
        if (ctrChkNode(opt, "set", 0664, "root", "DAQ", SEC_WR)) setValueNew(opt->text());
    } else
        TParamContr::cntrCmdProc(opt);
}

}  // namespace Dianming
