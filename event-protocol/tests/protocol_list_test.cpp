// The programs write what event-protocol/protocol.json lists, and nothing
// else: every event name, error code, notice code and member written as a
// literal in the programs' sources is on the list, and everything on the list
// is written somewhere. A code that one side gains and the other lacks fails
// here (the client's types are held to the same list by its own test).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Where each literal was seen, for the failure messages.
using Found = std::map<std::string, std::string>;

struct Written {
    Found events;
    Found errors;
    Found notices;
    // Member names other than "event", "code" and "message".
    Found members;
};

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// What `text` writes. Error and notice codes are told apart by the event
// written last before them in the same file, as every object starts with its
// event; `fail` always writes an error.
void scan(const std::string& text, const std::string& where, Written& written) {
    static const std::regex pair(R"re(\{\s*"([A-Za-z_]+)"\s*,\s*("([A-Za-z_]*)")?)re");
    static const std::regex assigned(R"re(\[\s*"([A-Za-z_]+)"\s*\]\s*=)re");
    static const std::regex failed(R"re(\bfail\(\s*"([A-Za-z_]+)")re");
    std::string lastEvent;
    for (std::sregex_iterator it(text.begin(), text.end(), pair), end; it != end; ++it) {
        const std::string key = (*it)[1];
        const std::string value = (*it)[3];
        const bool literal = (*it)[2].matched;
        if (key == "event" && literal) {
            written.events.emplace(value, where);
            lastEvent = value;
        } else if (key == "code" && literal) {
            (lastEvent == "notice" ? written.notices : written.errors).emplace(value, where);
        } else if (key != "event" && key != "code" && key != "message") {
            written.members.emplace(key, where);
        }
    }
    for (std::sregex_iterator it(text.begin(), text.end(), assigned), end; it != end; ++it) {
        written.members.emplace((*it)[1], where);
    }
    for (std::sregex_iterator it(text.begin(), text.end(), failed), end; it != end; ++it) {
        written.errors.emplace((*it)[1], where);
    }
}

// The programs' own sources; their tests write made-up events on purpose.
Written scanPrograms() {
    Written written;
    const fs::path root = VELKO_SOURCE_DIR;
    for (const char* folder : {"event-protocol", "recorder", "input-sentry", "pointer-sentry"}) {
        for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
            const fs::path& path = entry.path();
            const std::string ext = path.extension().string();
            if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".mm")) continue;
            const std::string relative = fs::relative(path, root).string();
            if (relative.find("/tests/") != std::string::npos) continue;
            scan(readFile(path), relative, written);
        }
    }
    return written;
}

Json loadList() { return Json::parse(readFile(VELKO_PROTOCOL_LIST)); }

std::set<std::string> keysOf(const Json& object) {
    std::set<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.insert(key);
    return keys;
}

// Both ways: written but not listed, and listed but never written.
void expectSame(const Found& written, const std::set<std::string>& listed, const std::string& what) {
    for (const auto& [name, where] : written) {
        EXPECT_TRUE(listed.contains(name))
            << what << " \"" << name << "\" is written in " << where << " but is not in event-protocol/protocol.json";
    }
    for (const auto& name : listed) {
        EXPECT_TRUE(written.contains(name))
            << what << " \"" << name << "\" is in event-protocol/protocol.json but no program writes it";
    }
}

} // namespace

TEST(ProtocolList, TheScanSeesEachKindOfLiteral) {
    Written written;
    scan(R"(emit({{"event", "notice"}, {"code", "a_notice"}, {"level", 3}});
            emit({{"event", "error"},
                  {"code", "an_error"}});
            entry["extra"] = 1;
            fail("failed_here", "text");)",
         "sample", written);
    EXPECT_EQ(keysOf(Json(written.events)), (std::set<std::string>{"notice", "error"}));
    EXPECT_EQ(keysOf(Json(written.notices)), std::set<std::string>{"a_notice"});
    EXPECT_EQ(keysOf(Json(written.errors)), (std::set<std::string>{"an_error", "failed_here"}));
    EXPECT_EQ(keysOf(Json(written.members)), (std::set<std::string>{"level", "extra"}));
}

TEST(ProtocolList, EveryEventCodeAndMemberTheProgramsWriteIsListedAndNoMore) {
    const Json list = loadList();
    const Written written = scanPrograms();
    expectSame(written.events, keysOf(list.at("events")), "event");
    expectSame(written.errors, keysOf(list.at("errors")), "error code");
    expectSame(written.notices, keysOf(list.at("notices")), "notice code");

    std::set<std::string> members;
    for (const char* section : {"events", "records", "errors", "notices"}) {
        for (const auto& [name, carried] : list.at(section).items()) {
            for (const auto& [member, type] : carried.items()) members.insert(member);
        }
    }
    for (const char* implied : {"code", "message"}) members.erase(implied);
    expectSame(written.members, members, "member");
}

TEST(ProtocolList, EachEntryIsAnObjectOfMembersWithKnownTypes) {
    const Json list = loadList();
    const std::set<std::string> types = {"string", "integer", "number", "boolean"};
    const std::set<std::string> records = keysOf(list.at("records"));
    for (const char* section : {"events", "records", "errors", "notices", "clientErrors"}) {
        ASSERT_TRUE(list.at(section).is_object()) << section;
        for (const auto& [name, carried] : list.at(section).items()) {
            ASSERT_TRUE(carried.is_object()) << section << " " << name;
            for (const auto& [member, type] : carried.items()) {
                ASSERT_TRUE(type.is_string()) << name << "." << member;
                std::string text = type.get<std::string>();
                if (text.ends_with("[]")) text.resize(text.size() - 2);
                EXPECT_TRUE(types.contains(text) || records.contains(text)) << name << "." << member << ": " << text;
            }
        }
    }
}
