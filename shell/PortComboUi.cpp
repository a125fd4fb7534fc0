/*
 * Maps the port-list operations onto the combo box's own, converting std::string to and from
 * QString; the box sizes itself to its items.
 */
#include "shell/PortComboUi.h"

CPortCombo::CPortCombo(QWidget* parent) : QComboBox(parent) {
  setSizeAdjustPolicy(QComboBox::AdjustToContents);
}

int CPortCombo::Count() const { return count(); }

void CPortCombo::Clear() { clear(); }

void CPortCombo::Add(const std::string& text) { addItem(QString::fromStdString(text)); }

// An out-of-range index clears the selection.
void CPortCombo::Select(int index) { setCurrentIndex(index >= 0 && index < count() ? index : -1); }

int CPortCombo::Selected() const { return currentIndex(); }

std::string CPortCombo::Text(int index) const {
  if (index < 0 || index >= count()) return std::string();
  return itemText(index).toStdString();
}
