// The database subsystem: database types (TTypeBD, here "SQLite") holding databases (TBD), each
// addressed as "<type>.<name>" ("SQLite.station"). The station's configuration lives in one of
// them, the station database.
#pragma once

#include <string>
#include <vector>

#include "tmodule.h"

namespace OSCADA {

class TBD : public TCntrNode {
public:
    TBD(const std::string& id, const std::string& file);
    ~TBD() override;

    std::string nodeName() const override { return mId; }
    const std::string& id() const { return mId; }
    const std::string& file() const { return mFile; }
    // "<type>.<name>".
    std::string fullDBName() const;

    // Names of the database's tables.
    void allowList(std::vector<std::string>& list, bool full = false) const;

    void cntrCmdProc(XMLNode* opt) override;

private:
    std::string mId, mFile;
};

class TTypeBD : public TModule {
public:
    explicit TTypeBD(const std::string& id);

    void list(std::vector<std::string>& list) const { chldList(mDB, list); }
    bool openStat(const std::string& id) const { return chldPresent(mDB, id); }
    void open(const std::string& id, const std::string& file);
    AutoHD<TBD> at(const std::string& id) const;

private:
    int8_t mDB;
};

class TBDS : public TSubSYS {
public:
    TBDS();

    // Addresses of every open database ("SQLite.station", ...).
    void dbList(std::vector<std::string>& ls, bool checkSel = false) const;
    // The station database's address.
    std::string fullDB() const;
    void setFullDB(const std::string& addr) { mMainDB = addr; }

private:
    std::string mMainDB;
};

}  // namespace OSCADA
