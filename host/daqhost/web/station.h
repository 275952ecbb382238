// The web server's one way into the station: every read and write it makes is a control request
// handed to the same request processing as the control socket (`processRequest`), on behalf of
// the station user the login maps to. Nothing here touches the node tree directly, so the access
// modes of every page entry apply to the browser as they do to `daqhost ctl`.
//
// Threads: a StationLink holds only the processing function; it may be used from every server
// thread at once (the processing itself is thread-safe).
#pragma once

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "oscada/xml.h"

namespace daqweb {

// A failure with the HTTP status it is answered with and a text for the person or the tool.
struct HttpError : std::runtime_error {
    HttpError(int st, const std::string& text) : std::runtime_error(text), status(st) {}
    int status;
};

class StationLink {
public:
    // Gets a request in XML text, returns the reply in XML text; never throws.
    using Processor = std::function<std::string(const std::string&)>;

    explicit StationLink(Processor proc) : mProc(std::move(proc)) {}

    // Sends `req` (its "user" attribute set to `user`) and returns the reply. A reply with an
    // error becomes an HttpError: 404 for a node, page entry or function that is not there, 403
    // for an access refusal and for any refused write (`write` true), 400 for other refused reads.
    OSCADA::XMLNode send(OSCADA::XMLNode req, const std::string& user, bool write) const;

    // A request element on a node (dot form, "." the station) and a page path.
    static OSCADA::XMLNode make(const std::string& cmd, const std::string& node, const std::string& path);

    // Shorthands.
    OSCADA::XMLNode info(const std::string& node, const std::string& user) const;
    std::string get(const std::string& node, const std::string& path, const std::string& user) const;
    void set(const std::string& node, const std::string& path, const std::string& val,
             const std::string& user) const;
    // The node's children as (group prefix, id).
    std::vector<std::pair<std::string, std::string>> children(const std::string& node,
                                                              const std::string& user) const;
    // A parameter's attributes: the reply's <a> elements.
    OSCADA::XMLNode attrs(const std::string& node, const std::string& user) const;

private:
    Processor mProc;
};

// The status an error reply maps to (see StationLink::send).
int statusOfError(const std::string& text, const std::string& mcat, bool write);

}  // namespace daqweb
