// Finding the two key families among the disks, through a scripted disk list.
#include "token/discovery.h"

#include <gtest/gtest.h>

#include "fake_device.h"

namespace korvex {
namespace {

const char* kGuid = "#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";

std::string Path(const std::string& venProd) { return "\\\\?\\usbstor#disk&" + venProd + "&rev_1.00#0001&0" + kGuid; }

TEST(Discovery, PathFilters) {
  struct {
    std::string path;
    int agency, maker;
  } cases[] = {
      {Path("ven_veldrana&prod_korvex"), 1, 0},
      {Path("ven_veldrana&prod_korvex_pro2"), 1, 0},  // any product starting KORVEX
      {Path("VEN_VELDRANA&PROD_KORVEX"), 1, 0},
      {Path("ven_talom&prod_rmx-01"), 0, 1},
      {Path("ven_talom&prod_plv-01"), 0, 1},
      {Path("ven_talom&prod_rmx-010"), 0, 0},  // the model code must end at '&'
      {Path("ven_talom&prod_rmx-02"), 0, 0},
      {Path("ven_sandisk&prod_cruzer"), 0, 0},
      {"", 0, 0},
      {std::string(300, 'a') + "usbstor#disk&ven_veldrana&prod_korvex", 0, 0},  // too long to keep
  };
  for (auto& c : cases) {
    EXPECT_EQ(IsAgencyDevicePath(c.path.c_str()), c.agency) << c.path;
    EXPECT_EQ(IsMakerDevicePath(c.path.c_str()), c.maker) << c.path;
  }
  EXPECT_EQ(IsAgencyDevicePath(nullptr), 0);
  EXPECT_EQ(IsMakerDevicePath(nullptr), 0);
}

TEST(Discovery, ListsQualifyingDisksInOrderWithTheirFamily) {
  test::FakeBackend disks;
  disks.paths = {Path("ven_sandisk&prod_cruzer"), Path("ven_talom&prod_plv-01"), Path("ven_veldrana&prod_korvex"),
                 Path("ven_talom&prod_rmx-01x")};
  std::vector<std::string> ids = {"stale"};
  ASSERT_EQ(DiscoverDevices(ids, &disks), 0u);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], "2||" + disks.paths[1]);  // the case SetupAPI gave is kept
  EXPECT_EQ(ids[1], "1||" + disks.paths[2]);

  disks.paths.clear();
  ASSERT_EQ(DiscoverDevices(ids, &disks), 0u);
  EXPECT_TRUE(ids.empty());
  disks.listFails = true;
  EXPECT_EQ(DiscoverDevices(ids, &disks), 5u);
}

}  // namespace
}  // namespace korvex
