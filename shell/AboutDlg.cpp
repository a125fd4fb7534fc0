/*
 * Builds the About box as one row: the drawn application icon at 32 pixels, a label with the
 * program's name and version text, and a default OK button that accepts the dialog.
 */
#include "shell/AboutDlg.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "platform/Version.h"
#include "shell/AppIcon.h"

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("关于 Orchardline"));
  const QIcon icon = OrchardlineIcon();
  setWindowIcon(icon);

  auto* iconLabel = new QLabel(this);
  iconLabel->setPixmap(icon.pixmap(32, 32));
  iconLabel->setAlignment(Qt::AlignTop);
  auto* text = new QLabel(QStringLiteral("Orchardline ") + QString::fromLatin1(ol::kVersionText), this);
  text->setObjectName(QStringLiteral("aboutText"));

  okButton = new QPushButton(QStringLiteral("确定"), this);
  okButton->setDefault(true);
  connect(okButton, &QPushButton::clicked, this, &QDialog::accept);

  auto* row = new QHBoxLayout;
  row->addWidget(iconLabel);
  row->addSpacing(12);
  row->addWidget(text, 1);
  row->addWidget(okButton, 0, Qt::AlignTop);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(row);
  // The fixed size constraint makes the dialog take its layout's size hint and keeps the user from
  // resizing it.
  layout->setSizeConstraint(QLayout::SetFixedSize);
}
