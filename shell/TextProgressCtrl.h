// A progress bar that shows its percentage, or a message, inside the bar. The text
// changes colour where the bar ends: window colour over the filled part, red over the
// empty part. A message can blink (alternating with three blanks) on a timer.
#pragma once

#include <QColor>
#include <QFrame>
#include <QString>
#include <QTimer>

class CTextProgressCtrl : public QFrame {
  Q_OBJECT

 public:
  explicit CTextProgressCtrl(QWidget* parent = nullptr);

  // Ignored when upper is 0. An upper bound other than 204 or 120 also empties the text
  // and stops blinking; the download steps that use 204 and 120 keep their message.
  void SetRange(int lower, int upper);
  int Lower() const { return lower; }
  int Upper() const { return upper; }

  // Stores the position and returns the previous one. Redraws at once when the filled
  // width (or the percentage shown) changed.
  int SetPos(int pos);
  int GetPos() const { return pos; }

  // Replaces the shown text and its saved copy; a text different from the saved copy
  // stops blinking. An empty text shows the percentage.
  void SetText(const QString& text);
  // The text shown now (three blanks during the dark phase of a blink).
  QString GetText() const { return text; }

  // Blinking: each BlinkTick() shows the saved text and three blanks in turn. StartBlink
  // with an interval drives the ticks from the control's own timer; with 0 the owner
  // calls BlinkTick() from its timer. StopBlink shows the saved text again.
  void StartBlink(int intervalMs = 500);
  void StopBlink();
  void BlinkTick();
  bool IsBlinking() const { return blinking; }

  // What the next paint draws: the text, or "N%" when the text is empty.
  QString DisplayText() const;
  // The filled fraction as a whole percentage, 0..100.
  int Percent() const;
  // Width of the filled part in pixels for the current size.
  int FilledWidth() const;

  static QColor EmptyTextColor() { return QColor(255, 0, 0); }

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  int lower = 0;
  int upper = 100;
  int pos = 0;
  int barWidth = -1;     // cached filled width; -1 when it must be recomputed
  int drawnPercent = -1; // percentage shown by the last paint
  QString text;
  QString savedText;
  bool blinkPhase = false;
  bool blinking = false;
  QTimer blinkTimer;
};
