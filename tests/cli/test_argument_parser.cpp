/*
 * Tests command-line reading at two levels: SimpleArgumentParser with a small invented set of
 * options, then Brevlo's real options through fromArguments. Most tests walk a table whose rows
 * pair arguments or text with the expected values or error. Small helpers turn a thrown
 * ArgumentParserError into a return value, so that a row can compare it like any other result.
 * Parsing and conversion are tested apart, because parse stores plain text and the getters convert
 * it later.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "cli/argument_parser.h"
#include "cli/brevlo.h"
#include "support/brevlo_help_text.h"

namespace brevlo {

// GoogleTest finds PrintTo by argument-dependent lookup in the error's own namespace, so it has to
// stay outside the unnamed namespace below. A failed comparison then shows the kind as a number,
// followed by the quoted subject and value.
void PrintTo(const ArgumentParserError& error, std::ostream* os) {
    *os << "case " << static_cast<int>(error.kind()) << " \"" << error.subject() << "\" \"" << error.value() << "\"";
}

namespace {

using Stored = std::map<std::string, std::vector<std::string>>;
using Arguments = std::vector<std::string>;

// Labels a table row in failure output. The brackets keep empty arguments and embedded spaces
// visible: "1" and "" give "[1][]".
std::string joined(const Arguments& arguments) {
    std::string out;
    for (const auto& argument : arguments) out += "[" + argument + "]";
    return out;
}

// Every kind of option, with and without a short name and a default.
SimpleArgumentParser makeParser() {
    SimpleArgumentParser parser("tool", "Does things", "");
    parser.addArrayOption("include-processes", std::nullopt, "A list");
    parser.addFlag("mute", std::nullopt, "A flag");
    parser.addFlag("verbose", "v", "A flag with a short name");
    parser.addOption("sample-rate", std::nullopt, "A value");
    parser.addOption("level", "l", "A value with a short name");
    // The one default in this set. A successful parse without the option stores "0.2" as text; a
    // parse that stops early does not.
    parser.addOption("chunk-duration", std::nullopt, "A value with a default", "0.2");
    return parser;
}

// Runs parse and returns the error it raised, if any.
std::optional<ArgumentParserError> parseInto(SimpleArgumentParser& parser, const Arguments& arguments) {
    // Other exception types pass through and fail the test. The parser comes in by reference so
    // that the caller can still inspect what was stored before the error.
    try {
        parser.parse(arguments);
    } catch (const ArgumentParserError& error) {
        return error;
    }
    return std::nullopt;
}

TEST(SimpleArgumentParser, ParseStoresValuesOrStopsAtTheFirstError) {
    using E = ArgumentParserError;
    const Stored defaults = {{"chunk-duration", {"0.2"}}};
    // Arguments are taken from left to right, and the first help request or error ends the parse:
    // "--mute --help" keeps mute, while "--bogus --help" reports the unknown option. A
    // single-value option takes the next argument whatever it looks like, so "--sample-rate
    // --help" stores "--help". An array option stops at an argument that begins with "-", so
    // "--include-processes 1 -5" stores "1" and then fails on "-5".
    const struct {
        // One dash or two both match a name, long or short ("-mute", "--l"), but three do not, and
        // case counts. Giving an array option again replaces its list: "1 2" followed by "3"
        // leaves just "3".
        Arguments arguments;
        Stored stored;  // also after an error: what was stored before it, and no defaults
        // A missing value is reported under the name as typed, "-l" and not "level".
        std::optional<ArgumentParserError> error;
    } cases[] = {
        {{}, defaults, std::nullopt},
        {{"--help"}, {}, E::helpRequested()},
        {{"-h"}, {}, E::helpRequested()},
        {{"--mute", "--help"}, {{"mute", {"true"}}}, E::helpRequested()},
        {{"--include-processes", "1", "-h"}, {{"include-processes", {"1"}}}, E::helpRequested()},
        {{"--bogus", "--help"}, {}, E::unknownOption("--bogus")},
        {{"--sample-rate", "--help"}, {{"sample-rate", {"--help"}}, {"chunk-duration", {"0.2"}}}, std::nullopt},
        {{"--"}, {}, E::unknownOption("--")},
        {{"-"}, {}, E::unknownOption("-")},
        {{""}, {}, E::unknownOption("")},
        {{"1234"}, {}, E::unknownOption("1234")},
        {{"--mute", "extra"}, {{"mute", {"true"}}}, E::unknownOption("extra")},
        {{"--sample-rate", "5", "extra"}, {{"sample-rate", {"5"}}}, E::unknownOption("extra")},
        {{"-mute"}, {{"mute", {"true"}}, {"chunk-duration", {"0.2"}}}, std::nullopt},
        {{"--MUTE"}, {}, E::unknownOption("--MUTE")},
        {{"---mute"}, {}, E::unknownOption("---mute")},
        {{"--mute", "--mute"}, {{"mute", {"true"}}, {"chunk-duration", {"0.2"}}}, std::nullopt},
        {{"--include-processes", "1", "2", "--include-processes", "3"},
         {{"include-processes", {"3"}}, {"chunk-duration", {"0.2"}}},
         std::nullopt},
        {{"--include-processes", "1", "-5"}, {{"include-processes", {"1"}}}, E::unknownOption("-5")},
        {{"--include-processes", "1", "--"}, {{"include-processes", {"1"}}}, E::unknownOption("--")},
        {{"--include-processes", "-5"}, {}, E::missingValue("--include-processes")},
        {{"--include-processes"}, {}, E::missingValue("--include-processes")},
        {{"--include-processes", "1", "", "x", "--mute"},
         {{"include-processes", {"1", "", "x"}}, {"mute", {"true"}}, {"chunk-duration", {"0.2"}}},
         std::nullopt},
        {{"--sample-rate", "-5"}, {{"sample-rate", {"-5"}}, {"chunk-duration", {"0.2"}}}, std::nullopt},
        {{"--chunk-duration"}, {}, E::missingValue("--chunk-duration")},
        {{"-chunk-duration", "1"}, {{"chunk-duration", {"1"}}}, std::nullopt},
        {{"--mute", "--sample-rate"}, {{"mute", {"true"}}}, E::missingValue("--sample-rate")},
        {{"-v", "--l", "3"}, {{"verbose", {"true"}}, {"level", {"3"}}, {"chunk-duration", {"0.2"}}}, std::nullopt},
        {{"-l"}, {}, E::missingValue("-l")},
        {{"--mute", "--bogus", "--stereo"}, {{"mute", {"true"}}}, E::unknownOption("--bogus")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.arguments));
        // A new parser for each row, so that stored values can come from this row's arguments
        // alone.
        SimpleArgumentParser parser = makeParser();
        // The parse runs inside this check, so it has to precede the look at parsedValues.
        EXPECT_EQ(parseInto(parser, c.arguments), c.error);
        EXPECT_EQ(parser.parsedValues(), c.stored);
    }
}

TEST(SimpleArgumentParser, ErrorsDescribeThemselves) {
    using E = ArgumentParserError;
    // The subject appears as it was passed, with dashes when parse raises the error and without
    // when a getter does. A failed validation has its message as the whole description, and a help
    // request has an empty one.
    const struct {
        ArgumentParserError error;
        const char* description;
    } cases[] = {
        {E::unknownOption("--bogus"), "Unknown option: --bogus"},
        {E::missingValue("--sample-rate"), "Missing value for option: --sample-rate"},
        {E::missingValue("chunk-duration"), "Missing value for option: chunk-duration"},
        {E::invalidValue("sample-rate", "abc"), "Invalid value 'abc' for option: sample-rate"},
        {E::validationFailed("Cannot specify both --include-processes and --exclude-processes"),
         "Cannot specify both --include-processes and --exclude-processes"},
        {E::helpRequested(), ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.description(), c.description);
        EXPECT_EQ(c.error.text(), c.description);
    }
}

// The value is read through --level, which takes any text, even one that begins with "-".
template <typename T>
std::variant<T, ArgumentParserError> convert(const std::string& text) {
    SimpleArgumentParser parser = makeParser();
    // Outside the try on purpose: an error here would not be a conversion result, so it must fail
    // the test instead of being returned as one.
    parser.parse({"--level", text});
    try {
        return parser.getValue<T>("level");
    } catch (const ArgumentParserError& error) {
        return error;
    }
}

TEST(SimpleArgumentParser, IntegersAreSignedDecimalDigitsInRange) {
    // Both ends of the 32-bit range are tried with their neighbours: 2147483647 is read and
    // 2147483648 refused, -2147483648 is read and -2147483649 refused. Leading zeros do not count
    // towards the size, so a long run of them before 12 still gives 12.
    const struct {
        // A std::string with an explicit length, because the last row holds a null character
        // between "7" and "1"; read as a C string it would pass for a valid 7. Its literal is
        // split since "\01" would be a single octal escape.
        std::string text;
        std::optional<std::int32_t> value;  // absent: invalid
    } cases[] = {
        {"7", 7},
        {"+7", 7},
        {"007", 7},
        {"-0", 0},
        {"-42", -42},
        {"2147483647", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"000000000000000000000000012", 12},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {" 7", std::nullopt},
        {"7 ", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
        {"7.0", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-7", std::nullopt},
        {"\xEF\xBC\x97", std::nullopt},  // a full-width digit seven
        {std::string("7\0"
                     "1",
                     3),
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("'" + c.text + "'");
        const auto result = convert<std::int32_t>(c.text);
        if (c.value) {
            // ASSERT leaves the test on the wrong alternative, so the std::get below cannot throw.
            // Later rows are then not run.
            ASSERT_TRUE(std::holds_alternative<std::int32_t>(result));
            EXPECT_EQ(std::get<std::int32_t>(result), *c.value);
        } else {
            ASSERT_TRUE(std::holds_alternative<ArgumentParserError>(result));
            // The error carries the option's bare name and the refused text unchanged.
            EXPECT_EQ(std::get<ArgumentParserError>(result), ArgumentParserError::invalidValue("level", c.text));
        }
    }
}

TEST(SimpleArgumentParser, FloatsAreWhatStrtodReadsWhole) {
    const double nan = std::nan("");
    const double inf = INFINITY;
    // Hexadecimal forms have a binary exponent: "0x1p-1" is 1 * 2^-1 = 0.5 and "0X1.8P1" is 1.5 *
    // 2 = 3. Values out of range are accepted as infinity or zero. On Windows, overflows() decides
    // which: "1e400" gives 1 + 400 > 0, hence infinity, and "1e-400" gives 1 - 400 < 0, hence
    // zero. "4e-320" is subnormal but still representable, so it must not become zero.
    const struct {
        // Each white-space character that strtod would skip has its own refused row, since
        // parseDouble leaves that refusal to its caller. "0,5" fails whatever the process's
        // locale. In the last row a null follows "1": strtod stops there, short of the three
        // characters, so the text is not read whole.
        std::string text;
        std::optional<double> value;  // absent: invalid
    } cases[] = {
        {"0.5", 0.5},
        {".5", 0.5},
        {"5.", 5.0},
        {"+2", 2.0},
        {"-5", -5.0},
        {"1e-1", 0.1},
        {"1E3", 1000.0},
        {"0x1p-1", 0.5},
        {"0X1.8P1", 3.0},
        {"16000", 16000.0},
        {"nan", nan},
        {"NaN", nan},
        {"inf", inf},
        {"-inf", -inf},
        {"Infinity", inf},
        {"1e400", inf},
        {"-1e400", -inf},
        {"1e-400", 0.0},
        {"4e-320", 4e-320},
        {"0x1p5000", inf},
        {"0x1p-2000", 0.0},
        {"INFINITY", inf},
        {"-nan", nan},
        {"nan(123)", nan},
        {"", std::nullopt},
        {" 0.5", std::nullopt},
        {"0.5 ", std::nullopt},
        {"\t1", std::nullopt},
        {"\n1", std::nullopt},
        {"\v1", std::nullopt},
        {"\f1", std::nullopt},
        {"\r1", std::nullopt},
        {"0,5", std::nullopt},
        {"abc", std::nullopt},
        {"1e", std::nullopt},
        {"0x", std::nullopt},
        {"0x.", std::nullopt},
        {"0x-1", std::nullopt},
        {"0xinf", std::nullopt},
        {"+-2", std::nullopt},
        {"-+2", std::nullopt},
        {"--5", std::nullopt},
        {"0.5.1", std::nullopt},
        {"infinit", std::nullopt},
        {std::string("1\0"
                     "5",
                     3),
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("'" + c.text + "'");
        const auto result = convert<double>(c.text);
        if (c.value) {
            ASSERT_TRUE(std::holds_alternative<double>(result));
            const double value = std::get<double>(result);
            // NaN compares unequal even to itself, so EXPECT_EQ would fail on a right answer. The
            // sign and payload of "-nan" and "nan(123)" are not checked.
            if (std::isnan(*c.value)) {
                EXPECT_TRUE(std::isnan(value));
            } else {
                // Exact equality is meant: the text must give the same double as the compiler's
                // literal.
                EXPECT_EQ(value, *c.value);
            }
        } else {
            ASSERT_TRUE(std::holds_alternative<ArgumentParserError>(result));
            EXPECT_EQ(std::get<ArgumentParserError>(result), ArgumentParserError::invalidValue("level", c.text));
        }
    }
}

TEST(SimpleArgumentParser, GettersOfOptionsThatWereNotGiven) {
    SimpleArgumentParser parser = makeParser();
    // Even an empty command line has to be parsed, as this is what stores the default that
    // chunk-duration reads below.
    parser.parse({});
    // Absence has a value of its own in three getters: false for a flag, nullopt for an optional
    // value and an empty vector for an array. Only getValue raises.
    EXPECT_FALSE(parser.getFlag("mute"));
    EXPECT_EQ(parser.getOptionalValue<double>("sample-rate"), std::nullopt);
    EXPECT_EQ(parser.getArrayValue<std::int32_t>("include-processes"), std::vector<std::int32_t>{});
    EXPECT_EQ(parser.getValue<double>("chunk-duration"), 0.2);
    try {
        parser.getValue<double>("sample-rate");
        // Reached only when getValue returned without throwing; otherwise the test would pass in
        // silence.
        ADD_FAILURE() << "getValue of an absent option must raise";
    } catch (const ArgumentParserError& error) {
        // Here the name has no dashes, as the getter was given it; parse reports "--sample-rate"
        // as typed.
        EXPECT_EQ(error, ArgumentParserError::missingValue("sample-rate"));
    }
}

TEST(SimpleArgumentParser, GettersConvertOnlyWhenCalled) {
    SimpleArgumentParser parser = makeParser();
    // Neither "x", "2y" nor "abc" is a number, yet parse must accept them all as text.
    ASSERT_NO_THROW(parser.parse({"--include-processes", "1", "x", "2y", "--sample-rate", "abc", "--mute"}));
    EXPECT_TRUE(parser.getFlag("mute"));
    // Takes a callable, so that getters of different result types share one way of catching the
    // error.
    const auto raised = [&](auto read) -> std::optional<ArgumentParserError> {
        try {
            read();
        } catch (const ArgumentParserError& error) {
            return error;
        }
        return std::nullopt;
    };
    // "1" converts, then "x" fails and is the element reported; the equally bad "2y" after it is
    // not.
    EXPECT_EQ(raised([&] { parser.getArrayValue<std::int32_t>("include-processes"); }),
              ArgumentParserError::invalidValue("include-processes", "x"));
    EXPECT_EQ(raised([&] { parser.getOptionalValue<double>("sample-rate"); }),
              ArgumentParserError::invalidValue("sample-rate", "abc"));
    // Only a first element "true" makes a flag.
    parser.parse({"--level", "true", "--sample-rate", "false"});
    // getFlag goes by the stored text and not by how the option was declared: both options here
    // were added with addOption.
    EXPECT_TRUE(parser.getFlag("level"));
    EXPECT_FALSE(parser.getFlag("sample-rate"));
}

TEST(SimpleArgumentParser, HelpTextSections) {
    // Builds the help for one combination of sections. Array and single-value options share
    // OPTIONS, so one switch adds both kinds.
    const auto build = [](std::string discussion, bool options, bool flags) {
        SimpleArgumentParser parser("tool", "Does things", std::move(discussion));
        if (options) {
            parser.addArrayOption("ids", "i", "Some IDs");
            parser.addOption("rate", std::nullopt, "A rate", "48000");
        }
        if (flags) parser.addFlag("quiet", "q", "Says less");
        return parser.helpText();
    };
    // The OPTIONS and FLAGS headings appear only when they have entries, while USAGE and the -h
    // line are in each text. An option without a short name starts directly with "--", and a
    // default is appended in parentheses. Blank lines inside the discussion survive.
    const struct {
        std::string help;
        const char* expected;
    } cases[] = {
        {build("", false, false),
         "Does things\n\nUSAGE:\n    tool [OPTIONS]\n\n    -h, --help    Show this help message\n"},
        {build("Line one\n\nLine three", true, false),
         "Does things\n\nLine one\n\nLine three\n\nUSAGE:\n    tool [OPTIONS]\n\nOPTIONS:\n"
         "    -i, --ids    Some IDs\n    --rate    A rate (default: 48000)\n\n    -h, --help    Show this help "
         "message\n"},
        {build("", false, true),
         "Does things\n\nUSAGE:\n    tool [OPTIONS]\n\nFLAGS:\n    -q, --quiet    Says less\n\n"
         "    -h, --help    Show this help message\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.help, c.expected);
}

// A change to an option or its description in makeArgumentParser needs the same change in
// kBrevloHelpText.
TEST(BrevloCommandLine, HelpTextIsExact) { EXPECT_EQ(Brevlo::makeArgumentParser().helpText(), test::kBrevloHelpText); }

TEST(BrevloCommandLine, RecordFromArguments) {
    using E = ArgumentParserError;
    // The Brevlo values are positional: processes to include, processes to exclude, the two flags,
    // sample rate, chunk duration. Reordering the members would shift them, and the two lists or
    // the two flags could swap without a compile error. The first row also ties the defaults of
    // Brevlo itself to what an empty command line yields.
    const struct {
        Arguments arguments;
        // Holds either the expected record or the expected error, so a row cannot ask for both.
        std::variant<Brevlo, ArgumentParserError> expected;
    } cases[] = {
        {{}, Brevlo{}},
        {{"--include-processes", "1234", "5678", "--mute", "--stereo", "--sample-rate", "16000", "--chunk-duration",
          "1.5"},
         Brevlo{{1234, 5678}, {}, true, true, 16000.0, 1.5}},
        {{"--exclude-processes", "0", "--sample-rate", "12345"}, Brevlo{{}, {0}, false, false, 12345.0, 0.2}},
        {{"--chunk-duration", "0"}, Brevlo{{}, {}, false, false, std::nullopt, 0.0}},
        {{"--chunk-duration", "10"}, Brevlo{{}, {}, false, false, std::nullopt, 10.0}},
        {{"--include-processes", "1", "--exclude-processes", "2"},
         E::validationFailed("Cannot specify both --include-processes and --exclude-processes")},
        // The values are read before the lists are compared.
        {{"--include-processes", "1", "--exclude-processes", "2", "--sample-rate", "abc"},
         E::invalidValue("sample-rate", "abc")},
        // Read in table order: the first list's bad value wins over the second's.
        {{"--exclude-processes", "y", "--include-processes", "x"}, E::invalidValue("include-processes", "x")},
        {{"--include-processes", "abc"}, E::invalidValue("include-processes", "abc")},
        {{"--chunk-duration", "0,5"}, E::invalidValue("chunk-duration", "0,5")},
        {{"--sample-rate"}, E::missingValue("--sample-rate")},
        {{"--include-processes", "-5"}, E::missingValue("--include-processes")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.arguments));
        SimpleArgumentParser parser = Brevlo::makeArgumentParser();
        try {
            // Raises both the errors of parsing and those of conversion and validation; the
            // handler below compares either kind.
            const Brevlo brevlo = Brevlo::fromArguments(parser, c.arguments);
            // Catches a row that expected an error but got a record.
            ASSERT_TRUE(std::holds_alternative<Brevlo>(c.expected));
            const Brevlo& expected = std::get<Brevlo>(c.expected);
            // Members are compared one at a time so that a failure names the one that differs. A
            // new member of Brevlo goes unchecked until it gets a line here.
            EXPECT_EQ(brevlo.includeProcesses, expected.includeProcesses);
            EXPECT_EQ(brevlo.excludeProcesses, expected.excludeProcesses);
            EXPECT_EQ(brevlo.mute, expected.mute);
            EXPECT_EQ(brevlo.stereo, expected.stereo);
            EXPECT_EQ(brevlo.sampleRate, expected.sampleRate);
            EXPECT_EQ(brevlo.chunkDuration, expected.chunkDuration);
        } catch (const ArgumentParserError& error) {
            // The opposite case: an error where the row expected a record stops the test here,
            // before std::get.
            ASSERT_TRUE(std::holds_alternative<ArgumentParserError>(c.expected));
            EXPECT_EQ(error, std::get<ArgumentParserError>(c.expected));
        }
    }
}

}  // namespace
}  // namespace brevlo
