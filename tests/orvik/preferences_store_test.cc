/*
 * Tests the preferences file through real files in a scratch directory. Values are written through
 * one store and read back through a newly opened one, which shows what reached the disk and not
 * just what is held in memory. The other tests cover damaged content, writes that fail and the
 * default location.
 */
#include <gtest/gtest.h>
#include <orvik/utils/preferences_store.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using orvik::PreferencesStore;

namespace {

class PreferencesStoreTest : public testing::Test {
 protected:
  // The process id keeps test runs side by side apart, and leftovers under the same name are
  // removed. The directory is not created here, so the first write has to make the missing folders
  // itself.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("orvik-prefs-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    path_ = (dir_ / "orvik" / "preferences.json").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  std::string path_;
};

TEST_F(PreferencesStoreTest, ValuesSurviveAReopenInAPrivateFile) {
  {
    // The block ends this store before the file is opened again.
    auto s = PreferencesStore::open(path_);
    EXPECT_FALSE(s->getString("favorite_vm_id"));
    s->setString("favorite_vm_id", "101");
    s->setBool("has_auto_connected_favorite", true);
    s->setString("favorite_vm_name", "gone");
    s->remove("favorite_vm_name");
  }
  auto s = PreferencesStore::open(path_);
  EXPECT_EQ(s->getString("favorite_vm_id"), "101");
  EXPECT_EQ(s->getBool("has_auto_connected_favorite"), true);
  EXPECT_FALSE(s->getString("favorite_vm_name"));
  EXPECT_FALSE(s->getBool("favorite_vm_id")) << "a text is not read as a bool";
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // Only the owner may read and write; the mask drops the file type bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (auto& e : fs::directory_iterator(dir_ / "orvik"))
    EXPECT_EQ(e.path().filename(), "preferences.json") << "no temporary file is left behind";
}

TEST_F(PreferencesStoreTest, ACorruptFileIsMovedAsideNotLost) {
  fs::create_directories(dir_ / "orvik");
  // JSON cut off after the key. The unnamed stream closes at the end of the statement, so the
  // bytes are in the file before the store opens it.
  std::ofstream(path_) << "{\"favorite_vm_id\": ";
  auto s = PreferencesStore::open(path_);
  EXPECT_FALSE(s->getString("favorite_vm_id"));
  int aside = 0;
  for (auto& e : fs::directory_iterator(dir_ / "orvik"))
    if (e.path().filename().string().rfind("preferences.json.corrupt-", 0) == 0) ++aside;
  EXPECT_EQ(aside, 1);
  // The store must still be usable after the damaged file was moved away.
  s->setString("favorite_vm_id", "7");
  EXPECT_EQ(PreferencesStore::open(path_)->getString("favorite_vm_id"), "7");
}

// A write that cannot reach the disk fails its call and leaves the store as
// it was, in memory and on disk (a directory where the temporary file goes
// makes the write fail even for root).
TEST_F(PreferencesStoreTest, AFailedWriteChangesNothing) {
  auto s = PreferencesStore::open(path_);
  s->setString("favorite_vm_id", "1");
  // Has to be the very name the store gives its temporary file; with another name the writes below
  // would succeed.
  fs::path blocker = path_ + ".tmp-" + std::to_string(getpid());
  fs::create_directory(blocker);
  EXPECT_THROW(s->setString("favorite_vm_id", "2"), orvik::PreferencesError);
  EXPECT_THROW(s->setBool("has_auto_connected_favorite", true), orvik::PreferencesError);
  EXPECT_THROW(s->remove("favorite_vm_id"), orvik::PreferencesError);
  EXPECT_EQ(s->getString("favorite_vm_id"), "1");
  EXPECT_FALSE(s->getBool("has_auto_connected_favorite"));
  fs::remove(blocker);
  // A second store reads the disk, where the old value must have survived all three failed calls.
  EXPECT_EQ(PreferencesStore::open(path_)->getString("favorite_vm_id"), "1");
  // With the obstacle gone, the same store can write again: a failure does not leave it stuck.
  s->setString("favorite_vm_id", "3");
  EXPECT_EQ(PreferencesStore::open(path_)->getString("favorite_vm_id"), "3");
}

TEST_F(PreferencesStoreTest, DefaultPathFollowsXdgConfigHome) {
  // Points the configuration root at the scratch directory, so the expected path is the fixture's
  // own, with "orvik/preferences.json" below it.
  setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  EXPECT_EQ(PreferencesStore::defaultPath(), path_);
  unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
