// spb-decode: reads Sparkplug B payloads, one per line in hex (mosquitto_sub -F '%x', or
// -F '%t %x' for the topic too), or one raw payload with --raw, and prints each as one line of
// JSON. Exit code 1 when a payload cannot be read (the others are still printed).
// `spb-decode --encode NAME=VALUE...` writes a payload with those metrics (a command for a
// station, for mosquitto_pub -s) to the standard output.
#include <cctype>
#include <ctime>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "sparkplug.pb.h"

namespace {

// Goes to standard error in both cases: for --help (exit code 0) and after an unknown argument
// (exit code 2), so standard output carries payload data only.
const char* kUsage =
    "Usage: spb-decode [--raw]\n"
    "       spb-decode --encode NAME=VALUE...\n"
    "Prints Sparkplug B payloads as JSON, one line each. Input: lines of hex payloads, optionally\n"
    "after a topic and a space (mosquitto_sub -F '%t %x'); --raw: the standard input is one payload.\n"
    "--encode writes one payload with the metrics given: VALUE b:true (Boolean), i:5 (Int64),\n"
    "r:1.5 (Double), s:TEXT or any other text (String).\n";

// The table is indexed by the datatype number, so the order of the names is the mapping: 4 is
// Int64, 10 Double, 11 Boolean and 12 String, the numbers encode() writes. A number past the end,
// 20 or more, gives "?".
const char* typeName(uint32_t t) {
    static const char* names[] = {"Unknown", "Int8",   "Int16",  "Int32",    "Int64", "UInt8",    "UInt16",
                                  "UInt32",  "UInt64", "Float",  "Double",   "Boolean", "String", "DateTime",
                                  "Text",    "UUID",   "DataSet", "Bytes",   "File",  "Template"};
    return t < sizeof(names) / sizeof(names[0]) ? names[t] : "?";
}

// The field that is set in the payload picks the JSON type; the datatype only decides whether an
// integer is read as signed. A null metric prints as null whatever else it holds.
nlohmann::json metricValue(const spb::Payload::Metric& m) {
    if (m.is_null()) return nullptr;
    switch (m.value_case()) {
        case spb::Payload::Metric::kIntValue:
            // Int8, Int16 and Int32 travel in an unsigned 32-bit field. With datatype 3,
            // 4294967295 prints as -1; with datatype 7 (UInt32) it stays 4294967295.
            if (m.datatype() >= 1 && m.datatype() <= 3) return int32_t(m.int_value());
            return m.int_value();
        case spb::Payload::Metric::kLongValue:
            // The same for 64 bits: only Int64 is turned back to signed, so UInt64 and DateTime
            // keep their full unsigned range.
            if (m.datatype() == 4) return int64_t(m.long_value());
            return m.long_value();
        case spb::Payload::Metric::kFloatValue: return m.float_value();
        case spb::Payload::Metric::kDoubleValue: return m.double_value();
        case spb::Payload::Metric::kBooleanValue: return m.boolean_value();
        case spb::Payload::Metric::kStringValue: return m.string_value();
        // Only the size is shown: raw bytes need not be UTF-8, and dump() throws on a string that
        // is not.
        case spb::Payload::Metric::kBytesValue: return "(" + std::to_string(m.bytes_value().size()) + " bytes)";
        // A metric with no value set, or one of a kind not handled above, also prints as null; its
        // datatype is still printed beside it.
        default: return nullptr;
    }
}

// Optional fields are left out when the payload lacks them, so a reader can tell an absent seq
// from seq 0.
nlohmann::json toJson(const spb::Payload& p) {
    nlohmann::json j;
    if (p.has_timestamp()) j["timestamp"] = p.timestamp();
    if (p.has_seq()) j["seq"] = p.seq();
    if (p.has_uuid()) j["uuid"] = p.uuid();
    // Set before the loop so that a payload without metrics still prints "metrics":[].
    j["metrics"] = nlohmann::json::array();
    for (const auto& m : p.metrics()) {
        nlohmann::json jm;
        if (m.has_name()) jm["name"] = m.name();
        if (m.has_alias()) jm["alias"] = m.alias();
        if (m.has_timestamp()) jm["timestamp"] = m.timestamp();
        jm["datatype"] = typeName(m.datatype());
        jm["value"] = metricValue(m);
        // The two flags appear only when true; a missing key means false.
        if (m.is_historical()) jm["is_historical"] = true;
        if (m.is_transient()) jm["is_transient"] = true;
        // Keys and values are two parallel lists matched by index. The loop stops at the shorter
        // one, so a payload with unequal lists is not read past its end.
        if (m.has_properties())
            for (int i = 0; i < m.properties().keys_size() && i < m.properties().values_size(); i++) {
                const auto& v = m.properties().values(i);
                if (v.value_case() == spb::Payload::PropertyValue::kIntValue)
                    jm["properties"][m.properties().keys(i)] = v.int_value();
                else if (v.value_case() == spb::Payload::PropertyValue::kStringValue)
                    jm["properties"][m.properties().keys(i)] = v.string_value();
                else if (v.value_case() == spb::Payload::PropertyValue::kLongValue)
                    jm["properties"][m.properties().keys(i)] = v.long_value();
                else
                    jm["properties"][m.properties().keys(i)] = nullptr;
            }
        j["metrics"].push_back(jm);
    }
    return j;
}

// Rejects an odd number of digits and any character that is not a hex digit. After a false return,
// out may hold the bytes decoded up to the bad pair. An empty string gives empty data and true.
bool fromHex(const std::string& h, std::string& out) {
    if (h.size() % 2) return false;
    out.clear();
    for (size_t i = 0; i < h.size(); i += 2) {
        // Must come before stoi, which would take "+5" or " 5" as a number and throw on "zz". The
        // casts are needed because isxdigit is undefined for negative char values.
        if (!isxdigit((unsigned char)h[i]) || !isxdigit((unsigned char)h[i + 1])) return false;
        out.push_back(char(std::stoi(h.substr(i, 2), nullptr, 16)));
    }
    return true;
}

}  // namespace

// Arguments start at index 2, after --encode. The payload is written only once every argument has
// been read, so a bad one leaves standard output empty and returns 2.
int encode(int argc, char** argv) {
    spb::Payload p;
    // Milliseconds since the epoch, at whole-second resolution; each metric below gets the same
    // stamp.
    p.set_timestamp(uint64_t(time(nullptr)) * 1000);
    for (int i = 2; i < argc; i++) {
        std::string a = argv[i];
        size_t eq = a.find('=');
        // The first '=' splits, so a value may contain more of them: "a=b=c" names a with the
        // value "b=c". An empty name is refused.
        if (eq == std::string::npos || eq == 0) {
            std::cerr << "spb-decode: '" << a << "' is no NAME=VALUE\n";
            return 2;
        }
        auto* m = p.add_metrics();
        m->set_name(a.substr(0, eq));
        m->set_timestamp(p.timestamp());
        // The first two characters select the form. For a bare "i:" rest is empty, so stoll throws
        // and the argument is reported as no number.
        std::string v = a.substr(eq + 1), form = v.substr(0, 2), rest = v.size() > 2 ? v.substr(2) : "";
        try {
            if (form == "b:") {
                m->set_datatype(11);
                m->set_boolean_value(rest == "true" || rest == "1" || rest == "yes" || rest == "on");
            } else if (form == "i:") {
                m->set_datatype(4);
                // The cast keeps the bit pattern: i:-5 is stored as 18446744073709551611, and
                // metricValue turns it back to -5 because the datatype is 4.
                m->set_long_value(uint64_t(std::stoll(rest)));
            } else if (form == "r:") {
                m->set_datatype(10);
                m->set_double_value(std::stod(rest));
            } else {
                m->set_datatype(12);
                // Without a known prefix the whole value is the text. The s: prefix is for text
                // that itself starts like a form: s:b:true gives the string "b:true".
                m->set_string_value(form == "s:" ? rest : v);
            }
        } catch (std::exception&) {
            std::cerr << "spb-decode: '" << v << "' is no number\n";
            return 2;
        }
    }
    // No newline follows, since it would become part of the binary payload.
    std::cout << p.SerializeAsString();
    return 0;
}

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--encode") return encode(argc, argv);
    bool raw = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--raw")
            raw = true;
        else {
            std::cerr << (a == "--help" || a == "-h" ? "" : "spb-decode: unknown argument '" + a + "'\n") << kUsage;
            return a == "--help" || a == "-h" ? 0 : 2;
        }
    }
    int rc = 0;
    if (raw) {
        // Reads to the end of the input unformatted, so zero bytes, spaces and newlines inside the
        // payload survive.
        std::string data((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
        spb::Payload p;
        if (!p.ParseFromString(data)) {
            std::cerr << "spb-decode: the input is no Sparkplug B payload\n";
            return 1;
        }
        std::cout << toJson(p).dump() << "\n";
        return 0;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        std::string topic, hex = line, data;
        // Splits at the last space: the hex has none, while a topic may. Without a space the whole
        // line is hex and no topic is printed.
        size_t sp = line.rfind(' ');
        if (sp != std::string::npos) {
            topic = line.substr(0, sp);
            hex = line.substr(sp + 1);
        }
        spb::Payload p;
        // fromHex has to run first because it fills data. A bad line is reported, cut to 80
        // characters, and sets rc for good; the lines after it are still read.
        if (!fromHex(hex, data) || !p.ParseFromString(data)) {
            std::cerr << "spb-decode: not a Sparkplug B payload in hex: " << line.substr(0, 80) << "\n";
            rc = 1;
            continue;
        }
        nlohmann::json j = toJson(p);
        if (!topic.empty()) j["topic"] = topic;
        // endl flushes each line, so a live feed through a pipe shows every payload as it arrives.
        std::cout << j.dump() << std::endl;
    }
    return rc;
}
