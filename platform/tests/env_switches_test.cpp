/*
 * Tests how the program reads its environment switches, and that the table of switches agrees with
 * the rest of the source tree. The first tests set or clear real variables and compare the
 * readers' answers with fixed expectations. The later ones read files below VX_SOURCE_DIR with
 * regular expressions: the sources that write variables, the CMake files and README.md are each
 * reduced to a set of names and compared with kSwitches. A new switch therefore has to be entered
 * in the table and in the README together.
 */
#include "platform/env_switches.h"
#include "std_regex.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

using veskar2::env::Kind;
using veskar2::env::kSwitches;
using veskar2::env::Rule;

// Each rule over the odd values as well as the plain ones.
TEST(EnvSwitches, RulesOnEveryKindOfValue) {
    // The values differ in just the places where the rules part: unset against empty, "0" against
    // "0abc" and "00", "1" against "1x" and " 1", and words in mixed case. A value added here
    // needs a new column in each row below and a larger array.
    const char* const values[] = {nullptr, "",  "0",   "1",  "0abc", "1x",      "2",  "00",
                                  " 1",    "y", "Yes", "no", "TRUE", "enabled", "onx"};
    const struct {
        Rule rule;
        const char* name;
        bool on[15]; // in the order of values
    } cases[] = {
        {Rule::value, "value", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {Rule::present, "present", {0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {Rule::notEmpty, "notEmpty", {0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {Rule::setNotZero, "setNotZero", {0, 1, 0, 1, 0, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1}},
        {Rule::onUnlessZero, "onUnlessZero", {1, 1, 0, 1, 0, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1}},
        {Rule::offUnlessNonZero, "offUnlessNonZero", {0, 0, 0, 1, 0, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1}},
        {Rule::firstIsOne, "firstIsOne", {0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {Rule::exactlyOne, "exactlyOne", {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {Rule::notExactlyZero, "notExactlyZero", {1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {Rule::notEmptyNorZero, "notEmptyNorZero", {0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {Rule::firstIsYesOrOne, "firstIsYesOrOne", {0, 0, 0, 1, 0, 1, 0, 0, 0, 1, 1, 0, 0, 0, 0}},
        {Rule::yesWord, "yesWord", {0, 1, 0, 1, 0, 0, 0, 0, 0, 1, 1, 0, 1, 1, 0}},
    };
    // Reading one column shows the differences: for "00", setNotZero says off because it looks at
    // the first character, while notExactlyZero and notEmptyNorZero say on because the whole text
    // is not "0". For the empty text, setNotZero and yesWord say on, offUnlessNonZero says off.
    for (const auto& c : cases) {
        for (std::size_t i = 0; i < std::size(values); ++i) {
            EXPECT_EQ(veskar2::env::ruleSays(c.rule, values[i]), c.on[i])
                << c.name << " of " << (values[i] != nullptr ? values[i] : "(unset)");
        }
    }
}

// The readers of numbers give what strtoll, strtoull and atof give, junk
// after the digits included; each case sets the variable, or leaves it unset.
TEST(EnvSwitches, NumbersReadAsTheCLibraryReadsThem) {
    // The fallback of 7 stands in for an unset or empty variable only; "text" is a value, and
    // reads as 0. "-3" as a count wraps to 2^64 - 3, and twenty nines stop at the largest integer
    // of each type. "0x10" gives 0 as an integer, since base 10 stops at the x, but 16.0 as a
    // real, since atof knows hexadecimal.
    const struct {
        const char* value;
        long long integer;
        unsigned long long count; // with fallback 7
        double real;
    } cases[] = {
        {nullptr, 0, 7, 0.0},
        {"", 0, 7, 0.0},
        {"12", 12, 12, 12.0},
        {" 12ms", 12, 12, 12.0},
        {"-3", -3, static_cast<unsigned long long>(-3LL), -3.0},
        {"text", 0, 0, 0.0},
        {"2.5", 2, 2, 2.5},
        {"0x10", 0, 0, 16.0},
        {"99999999999999999999", 9223372036854775807LL, 18446744073709551615ULL, 1e20},
    };
    for (const auto& c : cases) {
        if (c.value != nullptr) {
            ::setenv("VX_GS_UPSCALE", c.value, 1);
        } else {
            ::unsetenv("VX_GS_UPSCALE");
        }
        // A null pointer must not reach std::string, so the unset case gets a text of its own for
        // the messages.
        const std::string shown = c.value != nullptr ? c.value : "(unset)";
        EXPECT_EQ(veskar2::env::integer("VX_GS_UPSCALE"), c.integer) << shown;
        EXPECT_EQ(veskar2::env::count("VX_GS_UPSCALE", 7), c.count) << shown;
        EXPECT_DOUBLE_EQ(veskar2::env::real("VX_GS_UPSCALE"), c.real) << shown;
    }
    ::unsetenv("VX_GS_UPSCALE");
}

// on() takes the table's rule, onBySecondRule() the second site's.
TEST(EnvSwitches, FlagsReadByTheirRowsRules) {
    ::setenv("OVERRIDE_SLOW_GATHER", "2", 1);
    // The value "2" separates the two rules: the table's rule calls it off and the second one on.
    // The second rule also says on once the variable is unset.
    EXPECT_FALSE(veskar2::env::on("OVERRIDE_SLOW_GATHER"));
    EXPECT_TRUE(veskar2::env::onBySecondRule("OVERRIDE_SLOW_GATHER"));
    ::unsetenv("OVERRIDE_SLOW_GATHER");
    EXPECT_TRUE(veskar2::env::onBySecondRule("OVERRIDE_SLOW_GATHER"));
    EXPECT_FALSE(veskar2::env::isSet("OVERRIDE_SLOW_GATHER"));
    EXPECT_EQ(veskar2::env::text("OVERRIDE_SLOW_GATHER"), nullptr);
    // switchOf finds the row by name whether or not the variable is set.
    EXPECT_STREQ(veskar2::env::switchOf("OVERRIDE_SLOW_GATHER").name, "OVERRIDE_SLOW_GATHER");
}

// Checks each row by itself: a name that occurs once, a block and a description that are not
// empty, and a rule that suits the kind.
TEST(EnvSwitches, EveryRowIsWhole) {
    std::set<std::string> names;
    for (const auto& s : kSwitches) {
        // insert reports false in second when the name is already there, which catches a duplicate
        // row.
        EXPECT_TRUE(names.insert(s.name).second) << s.name << " twice";
        EXPECT_NE(std::strlen(s.block), 0u) << s.name;
        EXPECT_NE(std::strlen(s.does), 0u) << s.name;
        // A flag says when it is on; a second rule is a flag's reading.
        if (s.kind == Kind::flag) {
            EXPECT_NE(s.rule, Rule::value) << s.name;
        }
    }
}

// A file that cannot be opened gives an empty text, not an error, so a caller for whom that
// matters has to check.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The build's own settings (CMake cache variables), which the README names
// beside the switches but which are no environment variables.
std::set<std::string> buildSettings(const std::filesystem::path& root) {
    std::set<std::string> settings;
    // Takes a name in capitals after set( or option( if CACHE or a quotation mark follows on the
    // same line before any closing bracket. option(VX_A "text" ON) yields VX_A, while set(VX_A 1)
    // yields nothing.
    const std::regex setting(R"((?:set\(|option\()([A-Z][A-Z0-9_]+)[^)\n]*(CACHE|\"))");
    for (auto it = std::filesystem::recursive_directory_iterator(root);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
        const std::string leaf = it->path().filename().string();
        if (it->is_directory() && (leaf == "build" || leaf == ".git" || leaf == "3rdparty")) {
            // Keeps the iterator from descending into this folder on its next step; continue alone
            // would only skip the folder's own entry.
            it.disable_recursion_pending();
            continue;
        }
        if (leaf != "CMakeLists.txt" && it->path().extension() != ".cmake") {
            continue;
        }
        const std::string text = readFile(it->path());
        for (std::sregex_iterator m(text.begin(), text.end(), setting), end; m != end; ++m) {
            settings.insert((*m)[1].str());
        }
    }
    return settings;
}

// The variables the program writes at start from its settings (where the
// user has not set them) are the table's "settings" rows, and no others:
// the names given to setEnvIfUnset or setEnvironmentValue, and the
// name-value pairs of a source that sets them so.
TEST(EnvSwitches, TheSettingsRowsAreTheVariablesTheProgramWrites) {
    const std::filesystem::path root = VX_SOURCE_DIR;
    // Both patterns contain a closing bracket followed by a quotation mark, which would end a
    // plain raw string, hence the delimiter re.
    const std::regex call(R"re((?:setEnvIfUnset|setEnvironmentValue)\("([A-Za-z0-9_]+)")re");
    const std::regex pair(R"re(\{"([A-Z][A-Z0-9_]+)", "[^"]*"\},)re");
    std::set<std::string> written;
    for (const char* folder : {"app", "runtime", "platform", "qngs", "external", "engine2"}) {
        for (auto it = std::filesystem::recursive_directory_iterator(root / folder);
             it != std::filesystem::recursive_directory_iterator(); ++it) {
            const std::string leaf = it->path().filename().string();
            if (it->is_directory() &&
                (leaf == "tests" || leaf == "fuzz" || leaf == "bench" || leaf == "3rdparty")) {
                it.disable_recursion_pending();
                continue;
            }
            if (it->path().extension() != ".cpp") {
                continue;
            }
            const std::string text = readFile(it->path());
            // Pairs count only in a source that also calls one of the two setters. A table such as
            // {"VX_A", "1"}, in some other source has nothing to do with the environment and would
            // otherwise spoil the comparison.
            bool writes = false;
            for (std::sregex_iterator m(text.begin(), text.end(), call), end; m != end; ++m) {
                written.insert((*m)[1].str());
                writes = true;
            }
            if (writes) {
                for (std::sregex_iterator m(text.begin(), text.end(), pair), end; m != end; ++m) {
                    written.insert((*m)[1].str());
                }
            }
        }
    }
    std::set<std::string> settings;
    for (const auto& s : kSwitches) {
        if (s.source == veskar2::env::Source::settings) {
            settings.insert(s.name);
        }
    }
    // Equality works both ways: a variable written without a settings row fails, and so does a
    // settings row that nothing writes.
    EXPECT_EQ(written, settings);
}

// The README's list is the table's, and every variable the README names
// elsewhere is in the table too.
TEST(EnvSwitches, TheReadmeListsTheTable) {
    const std::filesystem::path root = VX_SOURCE_DIR;
    const std::string readme = readFile(root / "README.md");
    ASSERT_FALSE(readme.empty());
    const std::string heading = "### Environment switches\n";
    const std::size_t start = readme.find(heading);
    ASSERT_NE(start, std::string::npos) << "README.md has no list of the environment switches";
    // The list ends at the next heading of any level, or at the end of the README when none
    // follows.
    std::size_t end = readme.find("\n#", start + heading.size());
    if (end == std::string::npos) {
        end = readme.size();
    }
    const std::string list = readme.substr(start, end - start);

    std::set<std::string> listed;
    // The pattern takes the line feed before a row but not the one after it, so rows that follow
    // each other directly all match.
    const std::regex row(R"(\n\| `([A-Za-z0-9_]+)` \|)");
    for (std::sregex_iterator m(list.begin(), list.end(), row), stop; m != stop; ++m) {
        listed.insert((*m)[1].str());
    }
    std::set<std::string> table;
    for (const auto& s : kSwitches) {
        // System rows are left out here, so one that appears in the README's list fails the check
        // below.
        if (s.kind != Kind::system) {
            table.insert(s.name);
        }
    }
    // Two loops, not one comparison of sets, so that each stray name is reported with the side it
    // is missing from.
    for (const std::string& name : listed) {
        EXPECT_EQ(table.count(name), 1u) << name << " is in the README's list, not in the table";
    }
    for (const std::string& name : table) {
        EXPECT_EQ(listed.count(name), 1u) << name << " is in the table, not in the README's list";
    }

    // Unlike the set above, this one holds the system rows too, since the README's text may
    // mention them.
    std::set<std::string> all;
    for (const auto& s : kSwitches) {
        all.insert(s.name);
    }
    const std::set<std::string> settings = buildSettings(root);
    // No closing backquote is asked for, so a name written with a value counts as well: `VX_A=1`
    // yields VX_A.
    const std::regex named(R"(`((?:PLEXO|VX|QNGS|QNVU|QN|OVERRIDE|MIPFORGE|USE|WAIT)_[A-Z0-9_]+))");
    for (std::sregex_iterator m(readme.begin(), readme.end(), named), stop; m != stop; ++m) {
        const std::string name = (*m)[1].str();
        EXPECT_TRUE(all.count(name) == 1 || settings.count(name) == 1)
            << "README.md names " << name << ", which is neither a switch nor a build setting";
    }
}

} // namespace
