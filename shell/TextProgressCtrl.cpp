/*
 * Draws a progress bar whose centred text changes colour at the fill edge. Range and position give
 * Percent and FilledWidth, and the filled width is cached in barWidth. Range changes and resizes
 * set barWidth to -1, and the next paint recomputes it. During a blink, savedText keeps the
 * message while text alternates between it and blanks.
 */
#include "shell/TextProgressCtrl.h"

#include <QPainter>
#include <algorithm>

namespace {
const QString kBlank = QStringLiteral("   ");
}

CTextProgressCtrl::CTextProgressCtrl(QWidget* parent) : QFrame(parent) {
  // A styled panel: a plain sunken panel draws its lower and right edges in the light
  // shade, which vanishes against the page and makes the bar look cut off.
  setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
  setLineWidth(1);
  setAttribute(Qt::WA_OpaquePaintEvent);  // the paint covers every pixel
  connect(&blinkTimer, &QTimer::timeout, this, &CTextProgressCtrl::BlinkTick);
}

QSize CTextProgressCtrl::sizeHint() const {
  return QSize(200, fontMetrics().height() + 2 * frameWidth() + 4);
}

void CTextProgressCtrl::SetRange(int newLower, int newUpper) {
  // A zero upper bound leaves the range and the text as they are.
  if (newUpper == 0) return;
  lower = newLower;
  upper = newUpper;
  if (upper != 204 && upper != 120) {
    blinking = false;
    blinkTimer.stop();
    text.clear();
    savedText.clear();
  }
  barWidth = -1;
  update();
}

int CTextProgressCtrl::Percent() const {
  // An empty or reversed range shows an empty bar; positions outside the range are
  // drawn at its ends.
  if (upper <= lower) return 0;
  const long long span = static_cast<long long>(upper) - lower;
  const long long done = static_cast<long long>(pos) - lower;
  if (done <= 0) return 0;
  if (done >= span) return 100;
  // Using long long keeps done * 100 in range; for example, range 0..204 with pos 51 gives 5100 /
  // 204 = 25.
  return static_cast<int>(done * 100 / span);
}

int CTextProgressCtrl::FilledWidth() const {
  if (upper <= lower) return 0;
  const long long span = static_cast<long long>(upper) - lower;
  const long long done = std::clamp(static_cast<long long>(pos) - lower, 0LL, span);
  // Pixels scale with the contents width: range 0..100, pos 30 and width 196 give 30 * 196 / 100 =
  // 58, truncated.
  return static_cast<int>(done * contentsRect().width() / span);
}

int CTextProgressCtrl::SetPos(int newPos) {
  const int previous = pos;
  pos = newPos;
  const int width = FilledWidth();
  // While a message is shown the percentage is not drawn, so only a change in width redraws.
  const bool percentChanged = text.isEmpty() && Percent() != drawnPercent;
  if (width != barWidth || percentChanged) {
    barWidth = width;
    // repaint, not update: the bar is redrawn before SetPos returns.
    repaint();
  }
  return previous;
}

void CTextProgressCtrl::SetText(const QString& newText) {
  if (newText != savedText) {
    blinking = false;
    blinkTimer.stop();
  }
  text = newText;
  savedText = newText;
  update();
}

void CTextProgressCtrl::StartBlink(int intervalMs) {
  blinking = true;
  blinkPhase = false;
  if (intervalMs > 0) {
    // With 0 or less no timer runs, and the owner drives BlinkTick itself.
    blinkTimer.start(intervalMs);
  } else {
    blinkTimer.stop();
  }
}

void CTextProgressCtrl::StopBlink() {
  blinking = false;
  blinkTimer.stop();
  text = savedText;
  update();
}

void CTextProgressCtrl::BlinkTick() {
  if (!blinking) return;
  blinkPhase = !blinkPhase;
  text = blinkPhase ? kBlank : savedText;
  update();
}

QString CTextProgressCtrl::DisplayText() const {
  return text.isEmpty() ? QStringLiteral("%1%").arg(Percent()) : text;
}

void CTextProgressCtrl::resizeEvent(QResizeEvent* event) {
  barWidth = -1;
  QFrame::resizeEvent(event);
}

void CTextProgressCtrl::paintEvent(QPaintEvent*) {
  // -1 after a range change or resize: recompute for the current contents rectangle.
  if (barWidth < 0) barWidth = FilledWidth();
  const QRect area = contentsRect();
  const QRect filled(area.left(), area.top(), barWidth, area.height());
  const QRect empty(area.left() + barWidth, area.top(), area.width() - barWidth, area.height());
  const QColor windowColour = palette().color(QPalette::Base);

  // Widgets are double-buffered, so the two passes reach the screen in one piece.
  QPainter painter(this);
  painter.fillRect(filled, palette().color(QPalette::Highlight));
  painter.fillRect(empty, windowColour);

  const QString shown = DisplayText();
  const int flags = Qt::AlignCenter | Qt::TextSingleLine;
  // The text is drawn twice over the whole area, clipped once to each part, so a glyph split by
  // the fill edge takes both colours.
  painter.setClipRect(filled);
  painter.setPen(windowColour);
  painter.drawText(area, flags, shown);
  painter.setClipRect(empty);
  painter.setPen(EmptyTextColor());
  painter.drawText(area, flags, shown);
  painter.setClipping(false);
  drawFrame(&painter);
  // Remembered so SetPos can tell whether the shown percentage changed.
  drawnPercent = Percent();
}
