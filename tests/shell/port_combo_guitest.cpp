// The COM-port drop-down list driven by the port discovery code.
#include <gtest/gtest.h>

#include <vector>

#include "serial/PortDiscovery.h"
#include "shell/PortComboUi.h"

namespace {

TEST(PortCombo, ImplementsThePortListForTheDiscoveryCode) {
  CPortCombo combo;
  EXPECT_EQ(combo.Count(), 0);
  EXPECT_EQ(combo.Selected(), -1);
  EXPECT_EQ(combo.Text(0), "");

  std::vector<ol::PortEntry> present = {{1, "COM1", "/dev/ttyS0"}, {101, "COM101", "/dev/ttyUSB0"}};
  const ol::PortSource source = [&] { return present; };
  ol::FillPortList(combo, source);
  ASSERT_EQ(combo.Count(), 2);
  EXPECT_EQ(combo.itemText(1), QStringLiteral("COM101"));
  EXPECT_EQ(combo.Selected(), 0);

  // The operator's choice survives a refresh while the same number of ports is present.
  combo.Select(1);
  ol::RefreshPortList(combo, source);
  EXPECT_EQ(combo.Selected(), 1);
  EXPECT_EQ(combo.Text(1), "COM101");

  // A port arrives: the list is refilled and its first entry selected.
  present.push_back({201, "COM201", "/dev/ttyACM0"});
  ol::RefreshPortList(combo, source);
  ASSERT_EQ(combo.Count(), 3);
  EXPECT_EQ(combo.Text(2), "COM201");
  EXPECT_EQ(combo.Selected(), 0);

  combo.Select(7);  // out of range: nothing selected
  EXPECT_EQ(combo.Selected(), -1);
  combo.Clear();
  EXPECT_EQ(combo.Count(), 0);
  EXPECT_EQ(combo.Text(-1), "");
}

}  // namespace
