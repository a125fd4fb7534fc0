// A row of four flat buttons (add, delete, move up, move down) with small drawn icons.
// A click emits command() with the button's id, 4000 to 4003, for the owner to handle.
#pragma once

#include <QWidget>

class CFlatButton;

class CButtonBar : public QWidget {
  Q_OBJECT

 public:
  enum CommandId { kAddId = 4000, kDeleteId = 4001, kUpId = 4002, kDownId = 4003 };
  static constexpr int kButtonCount = 4;

  explicit CButtonBar(QWidget* parent = nullptr);

  // The button with the given command id; null for any other id.
  CFlatButton* Button(int id) const;
  // Tooltips start as "添加", "删除", "上移", "下移"; the owner may replace them.
  void SetToolTip(int id, const QString& tip);

 signals:
  void command(int id);

 private:
  CFlatButton* buttons[kButtonCount] = {};
};
