// The COM-port drop-down list of the pages: a combo box that the port discovery code
// fills and refreshes through ol::PortListControl (ol::RefreshPortList every 500 ms,
// ol::FillPortList at page start-up). Items read "COM" plus the port number.
#pragma once

#include <QComboBox>
#include <string>

#include "serial/PortDiscovery.h"

class CPortCombo : public QComboBox, public ol::PortListControl {
  Q_OBJECT

 public:
  explicit CPortCombo(QWidget* parent = nullptr);

  int Count() const override;
  void Clear() override;
  void Add(const std::string& text) override;
  void Select(int index) override;
  int Selected() const override;
  // The item's text; empty for an index outside the list.
  std::string Text(int index) const override;
};
