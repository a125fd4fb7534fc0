// The window controls: text progress bar, flat button, button bar.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QImage>
#include <QSignalSpy>
#include <QTest>
#include <algorithm>
#include <vector>

#include "shell/ButtonBar.h"
#include "shell/FlatButton.h"
#include "shell/TextProgressCtrl.h"

namespace {

bool IsRed(QRgb c) { return qRed(c) > 200 && qGreen(c) < 90 && qBlue(c) < 90; }

// Counts strongly red pixels in the columns [x0, x1) of an image.
int RedPixels(const QImage& image, int x0, int x1) {
  int n = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = x0; x < x1; ++x) n += IsRed(image.pixel(x, y));
  return n;
}

TEST(TextProgressCtrl, ShowsThePercentageOfTheRange) {
  struct Case {
    int lower, upper, pos;
    const char* shown;
  };
  const Case cases[] = {
      {0, 100, 0, "0%"},     {0, 100, 100, "100%"}, {0, 100, 50, "50%"},
      {10, 20, 15, "50%"},   {0, 3, 1, "33%"},      {0, 3, 2, "66%"},
      {-50, 50, 0, "50%"},   {0, 204, 203, "99%"},  // truncated, never rounded up
      {0, 100, 150, "100%"}, {0, 100, -5, "0%"},    // outside the range: drawn at its ends
      {5, 5, 5, "0%"},       {9, 3, 5, "0%"},       // empty or reversed range: empty bar
  };
  for (const Case& c : cases) {
    CTextProgressCtrl bar;
    bar.resize(200, 24);
    bar.SetRange(c.lower, c.upper);
    bar.SetPos(c.pos);
    EXPECT_EQ(bar.DisplayText(), QString::fromUtf8(c.shown))
        << c.lower << ".." << c.upper << " at " << c.pos;
  }
}

TEST(TextProgressCtrl, SetPosReturnsThePreviousPositionAndSetRangeIgnoresUpperZero) {
  CTextProgressCtrl bar;
  EXPECT_EQ(bar.Lower(), 0);
  EXPECT_EQ(bar.Upper(), 100);
  EXPECT_EQ(bar.SetPos(30), 0);
  EXPECT_EQ(bar.SetPos(70), 30);
  EXPECT_EQ(bar.GetPos(), 70);
  bar.SetRange(5, 0);
  EXPECT_EQ(bar.Lower(), 0);
  EXPECT_EQ(bar.Upper(), 100);
  EXPECT_EQ(bar.DisplayText(), QStringLiteral("70%"));
}

TEST(TextProgressCtrl, DrawsTheFilledPartAndTwoColouredText) {
  CTextProgressCtrl bar;
  bar.resize(202, 30);
  const QRect area = bar.contentsRect();
  const QColor highlight = bar.palette().color(QPalette::Highlight);
  const QColor window = bar.palette().color(QPalette::Base);
  const QPoint nearLeft(area.left() + 1, area.top() + 1);
  const QPoint nearRight(area.right() - 1, area.top() + 1);

  bar.SetPos(0);
  QImage image = bar.grab().toImage();
  EXPECT_EQ(bar.FilledWidth(), 0);
  EXPECT_EQ(image.pixelColor(nearLeft), window);
  EXPECT_EQ(image.pixelColor(nearRight), window);
  EXPECT_GT(RedPixels(image, 0, image.width()), 0);  // "0%" in red over the empty bar

  bar.SetPos(100);
  image = bar.grab().toImage();
  EXPECT_EQ(bar.FilledWidth(), area.width());
  EXPECT_EQ(image.pixelColor(nearLeft), highlight);
  EXPECT_EQ(image.pixelColor(nearRight), highlight);
  EXPECT_EQ(RedPixels(image, 0, image.width()), 0);  // "100%" in the window colour

  // A message across the end of the bar changes colour exactly there.
  bar.SetText(QStringLiteral("MMMMMMMMMMMMMMMM"));
  bar.SetPos(50);
  image = bar.grab().toImage();
  const int edge = area.left() + bar.FilledWidth();
  EXPECT_EQ(bar.FilledWidth(), area.width() / 2);
  EXPECT_EQ(image.pixelColor(QPoint(edge - 1, area.top() + 1)), highlight);
  EXPECT_EQ(image.pixelColor(QPoint(edge, area.top() + 1)), window);
  EXPECT_EQ(RedPixels(image, 0, edge), 0);
  EXPECT_GT(RedPixels(image, edge, image.width()), 0);

  // Resizing recomputes the filled part.
  bar.resize(402, 30);
  bar.grab();
  EXPECT_EQ(bar.FilledWidth(), bar.contentsRect().width() / 2);
}

TEST(TextProgressCtrl, TextBlinksUntilReplaced) {
  CTextProgressCtrl bar;
  bar.SetText(QStringLiteral("等待终端连接"));
  EXPECT_EQ(bar.GetText(), QStringLiteral("等待终端连接"));
  EXPECT_EQ(bar.DisplayText(), QStringLiteral("等待终端连接"));

  bar.StartBlink(0);  // the owner drives the ticks
  bar.BlinkTick();
  EXPECT_EQ(bar.GetText(), QStringLiteral("   "));
  bar.BlinkTick();
  EXPECT_EQ(bar.GetText(), QStringLiteral("等待终端连接"));

  // Ranges ending at 120 or 204 keep the message and the blinking.
  for (int upper : {120, 204}) {
    bar.SetRange(0, upper);
    EXPECT_TRUE(bar.IsBlinking()) << upper;
    bar.BlinkTick();
    EXPECT_EQ(bar.GetText(), QStringLiteral("   ")) << upper;
    bar.BlinkTick();
    EXPECT_EQ(bar.GetText(), QStringLiteral("等待终端连接")) << upper;
  }

  // The same text again keeps blinking; a different one stops it.
  bar.SetText(QStringLiteral("等待终端连接"));
  EXPECT_TRUE(bar.IsBlinking());
  bar.SetText(QStringLiteral("下载中"));
  EXPECT_FALSE(bar.IsBlinking());
  bar.BlinkTick();
  EXPECT_EQ(bar.GetText(), QStringLiteral("下载中"));

  // Stopping in the dark phase shows the text again.
  bar.StartBlink(0);
  bar.BlinkTick();
  bar.StopBlink();
  EXPECT_EQ(bar.GetText(), QStringLiteral("下载中"));

  // Any other range empties the text, stops blinking, and the percentage shows.
  bar.StartBlink(0);
  bar.SetRange(0, 100);
  EXPECT_FALSE(bar.IsBlinking());
  EXPECT_EQ(bar.GetText(), QString());
  EXPECT_EQ(bar.DisplayText(), QStringLiteral("0%"));
}

TEST(TextProgressCtrl, OwnTimerDrivesTheBlinking) {
  CTextProgressCtrl bar;
  bar.SetText(QStringLiteral("OK"));
  bar.StartBlink(20);
  QTRY_COMPARE_WITH_TIMEOUT(bar.GetText(), QStringLiteral("   "), 5000);
  QTRY_COMPARE_WITH_TIMEOUT(bar.GetText(), QStringLiteral("OK"), 5000);
  bar.SetRange(0, 50);
  EXPECT_FALSE(bar.IsBlinking());
  QTest::qWait(80);
  EXPECT_EQ(bar.GetText(), QString());
}

class FlatButtonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.resize(200, 100);
    button = new CFlatButton(QStringLiteral("添加"), &host);
    button->setGeometry(50, 30, 80, 30);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
  }
  QPoint Inside() const { return button->mapToGlobal(button->rect().center()); }
  QPoint Outside() const { return host.mapToGlobal(QPoint(5, 5)); }

  QWidget host;
  CFlatButton* button = nullptr;
};

TEST_F(FlatButtonTest, HoverFrameFollowsTheCursorAndEndsOutside) {
  EXPECT_EQ(button->cursor().shape(), Qt::PointingHandCursor);
  EXPECT_FALSE(button->IsHovering());
  const QImage plain = button->grab().toImage();

  QCursor::setPos(Inside());
  QTest::mouseMove(button, button->rect().center());
  EXPECT_TRUE(button->IsHovering());
  EXPECT_NE(button->grab().toImage(), plain);  // the raised frame is drawn

  // The cursor leaves quickly, with no further event reaching the button: the 10 ms check
  // notices and the button is plain again, with its checking ended.
  QCursor::setPos(Outside());
  QTRY_VERIFY_WITH_TIMEOUT(!button->IsHovering(), 5000);
  QTRY_VERIFY_WITH_TIMEOUT(!button->IsHoverCheckRunning(), 5000);
  EXPECT_EQ(button->grab().toImage(), plain);
}

TEST_F(FlatButtonTest, PressedFlagAndClick) {
  QSignalSpy clicked(button, &QPushButton::clicked);
  QTest::mousePress(button, Qt::LeftButton, {}, button->rect().center());
  EXPECT_TRUE(button->IsPressed());
  QTest::mouseRelease(button, Qt::LeftButton, {}, button->rect().center());
  EXPECT_FALSE(button->IsPressed());
  EXPECT_EQ(clicked.count(), 1);
}

TEST_F(FlatButtonTest, DisabledCaptionIsDrawnInGrey) {
  const QColor grey = button->palette().color(QPalette::Disabled, QPalette::ButtonText);
  const QColor ink = button->palette().color(QPalette::ButtonText);
  ASSERT_LT(ink.lightness() + 60, grey.lightness());
  // The darkest pixel of a plain button is its caption (no frame is drawn).
  auto darkest = [](const QImage& image) {
    int least = 255;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) least = std::min(least, image.pixelColor(x, y).lightness());
    return least;
  };
  EXPECT_LT(darkest(button->grab().toImage()), grey.lightness() - 40);
  button->setEnabled(false);
  EXPECT_GE(darkest(button->grab().toImage()), grey.lightness() - 5);
  EXPECT_LT(darkest(button->grab().toImage()), button->palette().color(QPalette::Button).lightness());
}

TEST(ButtonBar, ButtonsSendTheirCommandIds) {
  QWidget host;
  auto* bar = new CButtonBar(&host);
  host.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
  QSignalSpy commands(bar, &CButtonBar::command);

  const char* tips[] = {"添加", "删除", "上移", "下移"};
  for (int id = 4000; id <= 4003; ++id) {
    CFlatButton* button = bar->Button(id);
    ASSERT_NE(button, nullptr) << id;
    EXPECT_EQ(button->toolTip(), QString::fromUtf8(tips[id - 4000]));
    EXPECT_FALSE(button->icon().isNull());
    QTest::mouseClick(button, Qt::LeftButton);
  }
  std::vector<int> ids;
  for (const QList<QVariant>& args : commands) ids.push_back(args.at(0).toInt());
  EXPECT_EQ(ids, (std::vector<int>{4000, 4001, 4002, 4003}));
  EXPECT_EQ(bar->Button(3999), nullptr);
  EXPECT_EQ(bar->Button(4004), nullptr);

  bar->SetToolTip(CButtonBar::kDownId, QStringLiteral("向下"));
  EXPECT_EQ(bar->Button(4003)->toolTip(), QStringLiteral("向下"));

  // A disabled bar (recovery mode, a run in progress) sends nothing.
  bar->setEnabled(false);
  QTest::mouseClick(bar->Button(4000), Qt::LeftButton);
  EXPECT_EQ(commands.count(), 4);
}

}  // namespace
