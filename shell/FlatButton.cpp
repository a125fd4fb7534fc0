/*
 * Paints a flat button itself and keeps two states of its own: pressed, set by left-button press
 * and release, and hovering, set by CheckHover. In hover mode a mouse move starts a 10 ms timer
 * that keeps calling CheckHover until the cursor is found outside, so the raised frame is cleared
 * even when no leave event arrives. paintEvent then picks the frame from these states and
 * hoverMode.
 */
#include "shell/FlatButton.h"

#include <QApplication>
#include <QCursor>
#include <QMouseEvent>
#include <QPainter>
#include <qdrawutil.h>

CFlatButton::CFlatButton(QWidget* parent) : QPushButton(parent) { Init(); }

CFlatButton::CFlatButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
  Init();
}

void CFlatButton::Init() {
  setMouseTracking(true);
  setCursor(Qt::PointingHandCursor);
  setFont(QApplication::font("QStatusBar"));
  // The button does not become the default when it takes focus in a dialog, so Enter does not
  // press it.
  setAutoDefault(false);
  hoverTimer.setInterval(10);
  connect(&hoverTimer, &QTimer::timeout, this, &CFlatButton::CheckHover);
}

void CFlatButton::SetHoverMode(bool on) {
  hoverMode = on;
  if (!on) {
    hoverTimer.stop();
    hovering = false;
  }
  update();
}

void CFlatButton::CheckHover() {
  const bool inside = rect().contains(mapFromGlobal(QCursor::pos()));
  if (inside) {
    // Hovering is not switched on while the left button is held; the timer, still running,
    // switches it on after a release inside.
    if (!pressed && !hovering) {
      hovering = true;
      update();
    }
    return;
  }
  // Once the cursor is outside the checks stop; the next mouse move over the button starts them
  // again.
  hoverTimer.stop();
  if (hovering) {
    hovering = false;
    update();
  }
}

void CFlatButton::mouseMoveEvent(QMouseEvent* event) {
  if (hoverMode) {
    if (!hoverTimer.isActive()) hoverTimer.start();
    CheckHover();
  }
  QPushButton::mouseMoveEvent(event);
}

void CFlatButton::leaveEvent(QEvent* event) {
  if (hoverMode) CheckHover();
  QPushButton::leaveEvent(event);
}

void CFlatButton::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    pressed = true;
    update();
  }
  QPushButton::mousePressEvent(event);
}

void CFlatButton::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    pressed = false;
    update();
  }
  QPushButton::mouseReleaseEvent(event);
}

void CFlatButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QRect area = rect();
  const QPalette& pal = palette();
  painter.fillRect(area, pal.color(QPalette::Button));

  const bool down = pressed || isDown();  // isDown also covers the space bar
  if (hoverMode) {
    if (down) {
      qDrawShadePanel(&painter, area, pal, true, 1);
    } else if (hovering && isEnabled()) {
      qDrawShadePanel(&painter, area, pal, false, 1);
    }
  } else {
    qDrawWinButton(&painter, area, pal, down);
  }

  const QRect content = down ? area.translated(1, 1) : area;
  if (!text().isEmpty()) {
    painter.setPen(isEnabled() ? pal.color(QPalette::ButtonText)
                               : pal.color(QPalette::Disabled, QPalette::ButtonText));
    painter.drawText(content, Qt::AlignCenter | Qt::TextSingleLine | Qt::TextShowMnemonic,
                     text());
  }
  if (!icon().isNull()) {
    const QPixmap pixmap =
        icon().pixmap(iconSize(), devicePixelRatioF(), isEnabled() ? QIcon::Normal : QIcon::Disabled);
    // Dividing by the pixmap's device pixel ratio gives its size in logical pixels, so a 28-pixel
    // pixmap at ratio 2 is centred as 14.
    const QSize size = pixmap.size() / pixmap.devicePixelRatio();
    const QPoint topLeft(content.x() + (content.width() - size.width()) / 2,
                         content.y() + (content.height() - size.height()) / 2);
    painter.drawPixmap(topLeft, pixmap);
  }
}
