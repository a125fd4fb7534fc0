/*
 * Lays out the placeholder page: an enlarged bold heading over a centred note, stacked vertically.
 */
#include "shell/PlaceholderPage.h"

#include <QLabel>
#include <QVBoxLayout>

CPlaceholderPage::CPlaceholderPage(const QString& title, QWidget* parent)
    : QWidget(parent), title(title) {
  auto* heading = new QLabel(title, this);
  QFont headingFont = heading->font();
  headingFont.setPointSizeF(headingFont.pointSizeF() * 1.5);
  headingFont.setBold(true);
  heading->setFont(headingFont);
  heading->setAlignment(Qt::AlignCenter);

  auto* note = new QLabel(QStringLiteral("此页面在当前版本中尚未提供。"), this);
  note->setAlignment(Qt::AlignCenter);

  auto* layout = new QVBoxLayout(this);
  // Stretches of 1 above and 2 below put the pair about a third of the way down.
  layout->addStretch(1);
  layout->addWidget(heading);
  layout->addSpacing(12);
  layout->addWidget(note);
  layout->addStretch(2);
}
