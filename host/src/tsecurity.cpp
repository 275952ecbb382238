// Users, groups and the access check.
#include "hostint.h"

namespace OSCADA {

// Keeps users, groups and memberships in memory and decides access from Unix-style permission
// bits. Methods that touch the maps take mRes themselves; access() takes no lock of its own and
// asks usrPresent and usrInGrp in turn.
TSecurity::TSecurity() : TSubSYS("Security", "Security") {
    // The built-in accounts: the administrator, and an ordinary user outside the DAQ group.
    usrAdd("root", "Administrator");
    usrAdd("user", "Ordinary user");
    grpUsrAdd("root", "root");
    grpUsrAdd("DAQ", "root");
    grpUsrAdd("users", "user");
}

void TSecurity::usrAdd(const std::string& user, const std::string& descr) {
    MtxAlloc res(mRes, true);
    mUsers[user] = descr;
}

void TSecurity::grpCreate(const std::string& group, const std::string& descr) {
    MtxAlloc res(mRes, true);
    mGroups[group] = descr;
}

// Creates a missing group or user with an empty description and leaves existing descriptions
// alone; adding a member twice changes nothing.
void TSecurity::grpUsrAdd(const std::string& group, const std::string& user) {
    MtxAlloc res(mRes, true);
    if (!mGroups.count(group)) mGroups[group] = "";
    if (!mUsers.count(user)) mUsers[user] = "";
    mMembers[group].insert(user);
}

bool TSecurity::usrPresent(const std::string& user) const {
    MtxAlloc res(mRes, true);
    return mUsers.count(user);
}

bool TSecurity::grpPresent(const std::string& group) const {
    MtxAlloc res(mRes, true);
    return mGroups.count(group);
}

bool TSecurity::usrInGrp(const std::string& user, const std::string& group) const {
    MtxAlloc res(mRes, true);
    // find, unlike operator[], adds no entry for an unknown group.
    auto it = mMembers.find(group);
    return it != mMembers.end() && it->second.count(user);
}

void TSecurity::usrList(std::vector<std::string>& list) const {
    list.clear();
    MtxAlloc res(mRes, true);
    for (auto& u : mUsers) list.push_back(u.first);
}

bool TSecurity::access(const std::string& user, char mode, const std::string& owner, const std::string& grp,
                       int perm) const {
    if (user == "root") return true;
    // An unknown user gets only the lowest three bits, even when named as owner.
    if (!usrPresent(user)) return (perm & mode) == mode;
    // A failed class falls through to the next. With perm 0640 and mode 4, the owner (6) and group
    // (4) pass, others (0) do not; mode 6 needs both bits within one class.
    if (user == owner && ((perm >> 6) & mode) == mode) return true;
    if (usrInGrp(user, grp) && ((perm >> 3) & mode) == mode) return true;
    return (perm & mode) == mode;
}

}  // namespace OSCADA
