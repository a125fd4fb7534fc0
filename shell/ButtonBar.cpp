/*
 * Builds the bar's buttons from kButtons, each with a glyph painted in the palette's button-text
 * colour and a tooltip; a click becomes command() with id kAddId plus the button's index, and
 * Button and SetToolTip map an id back to that index.
 */
#include "shell/ButtonBar.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPolygonF>

#include "shell/FlatButton.h"

namespace {

constexpr int kImageSize = 14;

enum class Glyph { Plus, Minus, Up, Down };

// Glyphs are filled shapes on a 14 by 14 transparent pixmap with no outline; Plus is Minus's bar
// with a vertical bar added, and Down mirrors Up top to bottom.
QIcon DrawGlyph(Glyph glyph, const QColor& colour) {
  QPixmap pixmap(kImageSize, kImageSize);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(colour);
  switch (glyph) {
    case Glyph::Plus:
      p.drawRect(QRectF(2, 6, 10, 2));
      p.drawRect(QRectF(6, 2, 2, 10));
      break;
    case Glyph::Minus:
      p.drawRect(QRectF(2, 6, 10, 2));
      break;
    case Glyph::Up:
      p.drawPolygon(QPolygonF({QPointF(7, 2), QPointF(12.5, 8), QPointF(1.5, 8)}));
      p.drawRect(QRectF(5.5, 8, 3, 4));
      break;
    case Glyph::Down:
      p.drawPolygon(QPolygonF({QPointF(7, 12), QPointF(12.5, 6), QPointF(1.5, 6)}));
      p.drawRect(QRectF(5.5, 2, 3, 4));
      break;
  }
  return QIcon(pixmap);
}

struct ButtonInfo {
  Glyph glyph;
  const char* tip;
};

// Entries must stay in CommandId order, because the constructor gives entry i the id kAddId + i.
constexpr ButtonInfo kButtons[CButtonBar::kButtonCount] = {
    {Glyph::Plus, "添加"}, {Glyph::Minus, "删除"}, {Glyph::Up, "上移"}, {Glyph::Down, "下移"}};

}  // namespace

CButtonBar::CButtonBar(QWidget* parent) : QWidget(parent) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(1);
  const QColor ink = palette().color(QPalette::ButtonText);
  for (int i = 0; i < kButtonCount; ++i) {
    const int id = kAddId + i;
    auto* button = new CFlatButton(this);
    button->setIcon(DrawGlyph(kButtons[i].glyph, ink));
    button->setIconSize(QSize(kImageSize, kImageSize));
    // Four pixels either side across and three above and below the 14-pixel glyph: 22 by 20.
    button->setFixedSize(kImageSize + 8, kImageSize + 6);
    button->setToolTip(QString::fromUtf8(kButtons[i].tip));
    button->setFocusPolicy(Qt::NoFocus);
    connect(button, &QPushButton::clicked, this, [this, id] { emit command(id); });
    buttons[i] = button;
    layout->addWidget(button);
  }
  layout->addStretch(1);
}

CFlatButton* CButtonBar::Button(int id) const {
  const int index = id - kAddId;
  // For example kDownId gives index 3; ids below 4000 or above 4003 give null, which SetToolTip
  // then ignores.
  return index >= 0 && index < kButtonCount ? buttons[index] : nullptr;
}

void CButtonBar::SetToolTip(int id, const QString& tip) {
  if (CFlatButton* button = Button(id)) button->setToolTip(tip);
}
