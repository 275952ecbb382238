// Users and groups of the station and the Unix-style access check of page entries: an entry has
// an owner, a group and permission bits (owner, group, others; read 4, write 2, execute 1).
// The user "root" may do everything.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tmodule.h"

namespace OSCADA {

constexpr char SEC_RD = 0x04;
constexpr char SEC_WR = 0x02;
constexpr char SEC_XT = 0x01;

class TSecurity : public TSubSYS {
public:
    TSecurity();


    void usrAdd(const std::string& user, const std::string& descr = "");
    void grpCreate(const std::string& group, const std::string& descr = "");
    // Makes a user a member of a group (both are created when missing).
    void grpUsrAdd(const std::string& group, const std::string& user);
    bool usrPresent(const std::string& user) const;
    bool grpPresent(const std::string& group) const;
    bool usrInGrp(const std::string& user, const std::string& group) const;
    void usrList(std::vector<std::string>& list) const;

    // Whether `user` has the access `mode` to an entry of `owner`, `grp` and permissions `perm`.
    // An unknown user is treated as "others".
    bool access(const std::string& user, char mode, const std::string& owner, const std::string& grp,
                int perm) const;

private:
    mutable ResMtx mRes;
    std::map<std::string, std::string> mUsers, mGroups;
    std::map<std::string, std::set<std::string>> mMembers;
};

}  // namespace OSCADA
