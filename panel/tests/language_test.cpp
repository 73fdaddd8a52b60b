#include "Language.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "TextStore.h"
#include "outside/Error.h"

namespace ravonel::panel {
namespace {

lang::TextStore ShippedTexts() {
    lang::TextStore store;
    std::string error;
    EXPECT_TRUE(store.load(RAVONEL_SOURCE_TEXTS, error)) << error;
    return store;
}

// The text keys the code looks up: every quoted key in the sources of the core and of
// the panel (not their tests), and the headings the control builds for the panel's
// machine M1.
std::set<std::string> KeysOfTheCode() {
    namespace fs = std::filesystem;
    const std::regex quotedKey(
        R"re("(?:\$\$\$)?(@(?:Omniquay|OmniQuay|Panel)(?:\.[A-Za-z0-9]+)+))re");
    std::set<std::string> keys = {"@Ravonel.M1.Part1.0", "@Ravonel.M1.Part2.0"};
    for (const char* folder : {"src", "panel"}) {
        for (const auto& entry :
             fs::recursive_directory_iterator(fs::path(RAVONEL_SOURCE_ROOT) / folder)) {
            const std::string path = entry.path().string();
            if (!entry.is_regular_file() || path.find("/tests/") != std::string::npos) continue;
            if (entry.path().extension() != ".cpp" && entry.path().extension() != ".h") continue;
            std::ifstream in(path);
            const std::string text((std::istreambuf_iterator<char>(in)), {});
            for (std::sregex_iterator m(text.begin(), text.end(), quotedKey), end; m != end; ++m)
                keys.insert((*m)[1].str());
        }
    }
    return keys;
}

// Every key the control, its surface and the panel look up has a text of its own in both
// languages of the panel.
TEST(TextStore, ShippedStoreHasEveryKeyOfTheCodeInGermanAndEnglish) {
    const lang::TextStore store = ShippedTexts();
    const std::set<std::string> keys = KeysOfTheCode();
    // The scan finds the control's own keys: a scan that finds nothing proves nothing.
    ASSERT_TRUE(keys.count("@Omniquay.System.14"));
    ASSERT_TRUE(keys.count("@OmniQuay.Status.5"));
    for (const std::string& key : keys) {
        SCOPED_TRACE(key);
        const auto german = store.find(kGerman, key);
        const auto english = store.find(kEnglish, key);
        ASSERT_TRUE(german.has_value());
        ASSERT_TRUE(english.has_value());
        EXPECT_FALSE(german->empty());
        EXPECT_FALSE(english->empty());
    }
}

TEST(LanguageSelect, AnswersInTheCurrentLanguageAndFollowsTheSwitch) {
    LanguageService service(ShippedTexts(), kEnglish);
    LanguageSelect selector(service);
    QSignalSpy changes(&selector, &LanguageSelect::LanguageChange);

    EXPECT_EQ(selector.GetText("@Omniquay.System.14"), "Data exchange");
    EXPECT_EQ(selector.Text("@Omniquay.System.14").toStr(), "Data exchange");
    EXPECT_EQ(selector.Language().toI4(), kEnglish);
    // A key without a text answers itself.
    EXPECT_EQ(selector.GetText("@Nowhere.1"), "@Nowhere.1");

    service.setLanguage(kGerman);
    ASSERT_EQ(changes.count(), 1);
    EXPECT_EQ(changes.at(0).at(0).toInt(), kGerman);
    EXPECT_EQ(selector.GetText("@Omniquay.System.14"), "Datenaustausch");
    EXPECT_EQ(selector.Language().toI4(), kGerman);

    service.setLanguage(kGerman);  // no change, no event
    EXPECT_EQ(changes.count(), 1);

    selector.detach();
    service.setLanguage(kEnglish);
    EXPECT_EQ(changes.count(), 1);
}

TEST(IndexLabel, KeyedLabelRereadsItsTextOnLanguageChange) {
    LanguageService service(ShippedTexts(), kGerman);
    LanguageSelect selector(service);
    IndexLabel caption;
    caption.setKey("@Omniquay.System.1", &selector);
    EXPECT_EQ(caption.shown(), "Kommunikation:");
    service.setLanguage(kEnglish);
    EXPECT_EQ(caption.shown(), "Communication:");

    // The control's view of a label: it shows what it is given; a label that is gone
    // answers "object not set".
    auto* plain = new IndexLabel;
    LabelAdapter adapter(plain);
    adapter.setTextOff("#4: x");
    EXPECT_EQ(adapter.textOff(), "#4: x");
    adapter.setText("M1_Ravonel_1 - y");
    EXPECT_EQ(plain->shown(), "M1_Ravonel_1 - y");
    delete plain;
    try {
        adapter.setTextOff("z");
        FAIL() << "no error for a label that is gone";
    } catch (const Error& e) {
        EXPECT_EQ(e.number(), 91);
    }
}

}  // namespace
}  // namespace ravonel::panel

namespace ravonel::panel {
namespace {

TEST(LanguageNamed, NumbersAndTheOperatorsNames) {
    struct Case {
        const char* name;
        std::optional<std::int32_t> language;
    };
    const Case cases[] = {
        {"de", kGerman},       {"DE", kGerman},
        {"german", kGerman},   {"Deutsch", kGerman},
        {"en", kEnglish},      {"English", kEnglish},
        {"1031", kGerman},     {"1033", kEnglish},
        {"1040", 1040},        {"", std::nullopt},
        {"fr", std::nullopt},  {"-1", std::nullopt},
        {"10x", std::nullopt}, {"99999999999", std::nullopt},
        {"en ", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LanguageNamed(c.name), c.language);
    }
}

}  // namespace
}  // namespace ravonel::panel
