/*
 * Draws the application icon with QPainter into transparent pixmaps at five sizes and collects
 * them in one QIcon, from which Qt picks the size nearest to the one it needs.
 */
#include "shell/AppIcon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace {

QPixmap DrawIcon(int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  // Every shape below is given on a 32-unit grid; scaling by size / 32 maps it onto the pixmap, so
  // at 16 pixels each coordinate is halved.
  p.scale(size / 32.0, size / 32.0);

  // Fruit.
  QPainterPath apple;
  apple.moveTo(16, 9);
  apple.cubicTo(10, 5, 3, 8, 4, 17);
  apple.cubicTo(5, 25, 10, 30, 16, 28);
  apple.cubicTo(22, 30, 27, 25, 28, 17);
  apple.cubicTo(29, 8, 22, 5, 16, 9);
  p.setPen(QPen(QColor(120, 20, 20), 1.2));
  p.setBrush(QColor(205, 40, 40));
  p.drawPath(apple);

  // Stem and leaf.
  p.setPen(QPen(QColor(90, 60, 30), 1.8, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(16, 9), QPointF(17, 4));
  QPainterPath leaf;
  leaf.moveTo(17, 5);
  leaf.cubicTo(20, 1, 25, 1, 27, 3);
  leaf.cubicTo(24, 6, 20, 7, 17, 5);
  p.setPen(QPen(QColor(30, 100, 30), 1.0));
  p.setBrush(QColor(60, 160, 60));
  p.drawPath(leaf);

  // Highlight.
  p.setPen(Qt::NoPen);
  // Alpha 90 of 255 keeps the highlight translucent, so the red of the fruit shows through it.
  p.setBrush(QColor(255, 255, 255, 90));
  p.drawEllipse(QRectF(8, 12, 4, 6));
  return pixmap;
}

}  // namespace

QIcon OrchardlineIcon() {
  QIcon icon;
  for (int size : {16, 24, 32, 48, 64}) icon.addPixmap(DrawIcon(size));
  return icon;
}
