// A screen built before start-up has preloaded still gets its image.

#include <gtest/gtest.h>
#include <gtkmm/main.h>

#include "orvik/utils/embedded_assets.h"

namespace {

using orvik::EmbeddedAssets;

TEST(EmbeddedAssetsFirstUse, AGetterBeforeAnyPreloadRunsIt) {
  ASSERT_FALSE(EmbeddedAssets::isLoaded());
  const orvik::ImageSource& background = EmbeddedAssets::backgroundImage();
  EXPECT_TRUE(EmbeddedAssets::isLoaded());
  EXPECT_EQ(background.bytes().data(), EmbeddedAssets::background().data());
  EXPECT_EQ(background.pixbuf()->get_width(), 1920);

  // The preload that start-up runs later keeps what the getter made.
  EmbeddedAssets::preloadImages();
  EXPECT_EQ(&EmbeddedAssets::backgroundImage(), &background);
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  Gtk::Main::init_gtkmm_internals();
  return RUN_ALL_TESTS();
}
