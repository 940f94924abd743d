// brevlo-ps-wasapi-model.exe under Wine: brevlo-ps's real entry point over the Windows layer over
// the WASAPI model, one scripted listing per row. The table's rows are read back column by column,
// the JSON lines as objects, and the model's last line says whether every COM object was released.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process_windows.h"

namespace brevlo {
namespace {

std::string binary() { return test::windowsPathOf(BREVLO_PS_WASAPI_MODEL_BINARY); }

struct Listing {
    std::optional<DWORD> exitCode;
    std::string out;
    std::vector<std::string> errLines;
};

Listing list(const std::string& script, std::vector<std::string> arguments = {}) {
    Listing listing;
    test::WindowsChildProcess child;
    if (!child.start(binary(), {std::move(arguments), {{"BREVLO_WASAPI_MODEL", script}}})) {
        ADD_FAILURE() << child.failure();
        return listing;
    }
    listing.exitCode = child.wait(20000);
    EXPECT_TRUE(listing.exitCode) << "brevlo-ps did not end";
    listing.out.assign(child.out().begin(), child.out().end());
    std::istringstream err(child.err());
    for (std::string line; std::getline(err, line);) listing.errLines.push_back(line);
    return listing;
}

std::vector<std::vector<std::string>> rowsOf(const std::string& table) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(table);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_EQ(line.find('\r'), std::string::npos) << "a line with a CR: " << line;
        std::istringstream words(line);
        std::vector<std::string> row;
        for (std::string word; words >> word;) row.push_back(word);
        rows.push_back(std::move(row));
    }
    return rows;
}

void expectAllReleased(const Listing& l) {
    ASSERT_FALSE(l.errLines.empty()) << "the model said nothing of its objects";
    EXPECT_EQ(l.errLines.back().rfind("{\"wasapi_model\":\"objects\"", 0), 0U) << l.errLines.back();
    EXPECT_NE(l.errLines.back().find("\"alive\":0,"), std::string::npos) << l.errLines.back();
}

// The columns up to STREAMS; EXECUTABLE holds a space ("Program Files") and is checked apart.
using Row = std::vector<std::string>;

struct PsCase {
    const char* name;
    std::string script;
    std::vector<Row> rows;  // PID NAME APPLICATION PPID PARENT PLAYING STREAMS, in PID order
};

void PrintTo(const PsCase& c, std::ostream* os) { *os << c.name; }

class WasapiPsListing : public ::testing::TestWithParam<PsCase> {};

TEST_P(WasapiPsListing, ListsEachProcessWithASessionOnceByNameUnderItsParent) {
    const PsCase& c = GetParam();
    const Listing l = list(c.script);
    ASSERT_EQ(l.exitCode, 0U);
    const auto rows = rowsOf(l.out);
    ASSERT_EQ(rows.size(), c.rows.size() + 1) << l.out;
    EXPECT_EQ(rows[0], (Row{"PID", "NAME", "APPLICATION", "PPID", "PARENT", "PLAYING", "STREAMS", "EXECUTABLE"}));
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
        const Row& row = rows[i + 1];
        ASSERT_GE(row.size(), 8U) << l.out;
        EXPECT_EQ(Row(row.begin(), row.begin() + 7), c.rows[i]) << l.out;
        EXPECT_NE(l.out.find("C:\\Program Files\\Model\\" + c.rows[i][1]), std::string::npos) << l.out;
    }
    // Only the model's ledger on stderr: brevlo-ps logs no more than errors.
    EXPECT_EQ(l.errLines.size(), 1U) << ::testing::PrintToString(l.errLines);
    expectAllReleased(l);
}

INSTANTIATE_TEST_SUITE_P(
    Listings, WasapiPsListing,
    ::testing::Values(
        PsCase{"none", "parent=101:300", {}},
        // Sessions open and none plays: every row says so.
        PsCase{"none_playing",
               "session_start=101:0,session_start=200:0,parent=101:300",
               {{"101", "app101.exe", "app101.exe", "300", "app300.exe", "no", "1"},
                {"200", "app200.exe", "app200.exe", "-", "-", "no", "1"}}},
        // A tree: the parent plays nothing and has no session, its child plays; a process that
        // plays to both endpoints is one row with two streams.
        PsCase{"tree_and_two_endpoints",
               "proc=101:440:0.5,proc=200:660:0.5,session_start=150:0,parent=101:300,parent=300:4,second_endpoint=200",
               {{"101", "app101.exe", "app101.exe", "300", "app300.exe", "yes", "1"},
                {"150", "app150.exe", "app150.exe", "-", "-", "no", "1"},
                {"200", "app200.exe", "app200.exe", "-", "-", "yes", "2"}}},
        // A session that opens later is not there yet.
        PsCase{"session_not_open_yet",
               "proc=100:440:0.5,proc=101:660:0.5:-1:2",
               {{"100", "app100.exe", "app100.exe", "-", "-", "yes", "1"}}}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(WasapiPs, JsonLinesCarryTheSameRows) {
    const Listing l = list("proc=101:440:0.5,session_start=200:0,parent=101:300,second_endpoint=101", {"--json"});
    ASSERT_EQ(l.exitCode, 0U);
    std::vector<nlohmann::json> lines;
    std::istringstream out(l.out);
    for (std::string line; std::getline(out, line);) lines.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(lines.size(), 2U) << l.out;
    EXPECT_EQ(lines[0], nlohmann::json::parse(R"({"pid":101,"name":"app101.exe",
        "executable":"C:\\Program Files\\Model\\app101.exe","application_name":"app101.exe","parent_pid":300,
        "parent_name":"app300.exe","running":true,"streams":2})"));
    EXPECT_EQ(lines[1], nlohmann::json::parse(R"({"pid":200,"name":"app200.exe",
        "executable":"C:\\Program Files\\Model\\app200.exe","application_name":"app200.exe","parent_pid":null,
        "parent_name":"","running":false,"streams":1})"));
    expectAllReleased(l);
}

}  // namespace
}  // namespace brevlo
