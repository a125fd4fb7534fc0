// A flat push button that shows a raised frame while the mouse is over it and a sunken
// one while it is held down; caption and icon shift one pixel while pressed. Clicks are
// the ordinary QPushButton signals.
#pragma once

#include <QPushButton>
#include <QTimer>

class CFlatButton : public QPushButton {
  Q_OBJECT

 public:
  explicit CFlatButton(QWidget* parent = nullptr);
  explicit CFlatButton(const QString& text, QWidget* parent = nullptr);

  // Hover mode (on by default): plain until the mouse is over the button. Off: an
  // ordinary 3-D button frame at all times.
  void SetHoverMode(bool on);
  bool HoverMode() const { return hoverMode; }

  bool IsHovering() const { return hovering; }
  bool IsPressed() const { return pressed; }
  bool IsHoverCheckRunning() const { return hoverTimer.isActive(); }

  // Compares the cursor position with the button: lights the frame when the cursor is
  // inside and the button is not held, ends the checking once the cursor has left.
  void CheckHover();

 protected:
  void mouseMoveEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void Init();

  bool hoverMode = true;
  bool pressed = false;
  bool hovering = false;
  QTimer hoverTimer;  // 10 ms checks while the cursor may be over the button
};
