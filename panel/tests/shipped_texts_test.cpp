/*
 * Checks which texts file is found for a given core folder: the one beside the core first, then
 * the one in the data folder of the same installation, else an empty answer. Each test builds its
 * own small installation under a temporary prefix and removes it afterwards.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ShippedTexts.h"

namespace ravonel::lang {
namespace {

namespace fs = std::filesystem;

// A fresh prefix with the core's folder of the installed layout.
class ShippedTextsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "ravonel-texts-XXXXXX").string();
        // mkdtemp writes the chosen name over the X's, so it needs a buffer it may change.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        prefix_ = pattern;
        core_ = prefix_ / RAVONEL_INSTALL_COREDIR;
        data_ = prefix_ / RAVONEL_INSTALL_DATADIR;
        fs::create_directories(core_);
    }
    void TearDown() override { fs::remove_all(prefix_); }

    static void Write(const fs::path& file) {
        fs::create_directories(file.parent_path());
        // The stream is a temporary and closes at the end of this statement, so the content is
        // written before the lookup runs.
        std::ofstream(file) << "1033 @K=text\n";
    }

    fs::path prefix_, core_, data_;
};

TEST_F(ShippedTextsTest, NoTextsAnswersEmpty) {
    EXPECT_EQ(ShippedTextsFile(core_.string()), "");
    EXPECT_EQ(ShippedTextsFile(""), "");
    EXPECT_EQ(ShippedTextsFile((prefix_ / "missing").string()), "");
}

TEST_F(ShippedTextsTest, InstalledTextsAreFoundFromTheCoresFolder) {
    Write(data_ / kTextsFileName);
    // Compared in canonical form, since the temporary folder may itself be reached through a
    // symbolic link.
    EXPECT_EQ(ShippedTextsFile(core_.string()), fs::canonical(data_ / kTextsFileName).string());
}

TEST_F(ShippedTextsTest, TextsBesideTheCoreComeFirst) {
    Write(data_ / kTextsFileName);
    Write(core_ / kTextsFileName);
    EXPECT_EQ(ShippedTextsFile(core_.string()), fs::canonical(core_ / kTextsFileName).string());
}

TEST_F(ShippedTextsTest, AFolderOfTheTextsNameIsNoTextsFile) {
    fs::create_directories(core_ / kTextsFileName);
    fs::create_directories(data_ / kTextsFileName);
    EXPECT_EQ(ShippedTextsFile(core_.string()), "");
}

}  // namespace
}  // namespace ravonel::lang
