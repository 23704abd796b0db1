/*
 * Prints a machine's DMI database as indented text. DmiListing checks the argument and the file,
 * opens the database read-only and passes the one Database object to Components and then to
 * Events. Trouble met while reading does not come back from the list calls but waits in
 * TakeReadError, so it is taken after a walk, before its output counts as whole. The exit status
 * is 0 for a whole listing, 2 for bad arguments and 1 for other failures.
 */
#include "dmi_listing.h"

#include <cstdio>

#include "../outside/dmi/provider/database.h"

namespace {

// Keeps a value on one line of plain ASCII: a"b followed by a newline prints as "a\"b\x0a". The
// unsigned char matters, as a signed byte from 0x80 up would be negative.
std::string Quoted(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string Values(const std::vector<dmi_wire::Value>& values) {
    std::string out = "{";
    for (const dmi_wire::Value& v : values) {
        // A size above 1 means that something follows the brace, so blanks stand between values
        // and an empty list prints as {}.
        if (out.size() > 1) out += ' ';
        out += std::to_string(v.attribute) + "=" +
               (dmi_wire::IsTextType(v.type) ? Quoted(v.text) : std::to_string(v.number));
    }
    return out + "}";
}

// A read error just makes these loops end early; the caller has to ask for it afterwards.
void Components(dmisp::Database& db) {
    for (const dmisp::Component& c : db.Components()) {
        std::printf("component %u %s\n", c.id, Quoted(c.name).c_str());
        for (const dmisp::Group& g : db.Groups(c.id)) {
            std::string keys;
            for (std::uint32_t k : g.keys) keys += (keys.empty() ? "" : ",") + std::to_string(k);
            std::printf("  group %u %s class %s keys %s%s\n", g.id, Quoted(g.name).c_str(),
                        Quoted(g.class_name).c_str(), keys.empty() ? "none" : keys.c_str(),
                        g.instrumented ? " instrumented" : "");
            for (const dmisp::Row& r : db.Rows(c.id, g.id))
                std::printf("    row %u %s\n", r.number, Values(r.values).c_str());
        }
    }
}

// What the events read met, "" when they were read whole.
std::string Events(dmisp::Database& db) {
    std::vector<dmisp::Event> events = db.Events();
    // Taken after the events are read, so that an empty list caused by an error is not reported as
    // "no events originated".
    std::string read_error = db.TakeReadError();
    if (events.empty() && read_error.empty()) std::printf("no events originated\n");
    for (const dmisp::Event& e : events) {
        std::printf("event %u component %u language %s time %s\n", e.id, e.component, Quoted(e.language).c_str(),
                    Quoted(e.time_stamp).c_str());
        for (std::size_t i = 0; i < e.rows.size(); ++i) {
            const dmisp::EventRow& r = e.rows[i];
            std::printf("  row %zu component %u group %u class %s keys %s values %s\n", i + 1, r.component, r.group,
                        r.has_class ? Quoted(r.class_name).c_str() : "none", Values(r.keys).c_str(),
                        Values(r.values).c_str());
        }
    }
    return read_error;
}

}  // namespace

int DmiListing(const std::string& machine_dir, const std::vector<std::string>& args) {
    bool components = args.empty() || (args.size() == 1 && args[0] == "components");
    bool events = args.empty() || (args.size() == 1 && args[0] == "events");
    // An unknown word or a second argument leaves both flags false, while no argument sets both.
    if (!components && !events) {
        std::fputs("usage: machine dmi [components|events]\n", stderr);
        return 2;
    }
    dmisp::Database db;
    std::string error;
    std::string path = machine_dir + "/dmisp.db";
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        std::fclose(f);
    } else {
        std::fprintf(stderr, "machine dmi: no DMI database in %s (its provider has not run there)\n",
                     machine_dir.c_str());
        return 1;
    }
    if (!db.OpenReadOnly(path, error)) {
        std::fprintf(stderr, "machine dmi: %s: %s\n", path.c_str(), error.c_str());
        return 1;
    }
    // A listing that meets a read error says so and fails: what it shows is not all.
    std::string read_error;
    if (components) {
        Components(db);
        read_error = db.TakeReadError();
    }
    // Events are skipped after a failed component walk, which keeps the first error for the
    // message.
    if (events && read_error.empty()) read_error = Events(db);
    if (read_error.empty()) return 0;
    // Flushed so that the listing comes before the message when both streams go to one place.
    std::fflush(stdout);
    std::fprintf(stderr, "machine dmi: %s cannot be read whole (%s); the listing is incomplete\n", path.c_str(),
                 read_error.c_str());
    return 1;
}
