#include "tools/selfsupportutility/self_support_dialog.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>

#include "platform/program_start.h"

static void initResources() { Q_INIT_RESOURCE(selfsupportutility); }

namespace {

constexpr const char* kKnowledgeBaseAddress = "https://kb.corvane.example/article/%1";

constexpr const char* kIntroText =
    "You can use the Corvane Self Support Utility to immediately find and diagnose potential "
    "problems with your Corvane and/or system setup and see recommended actions to resolve any "
    "detected problems.";

using Check = int (CSelfSupportUtilityDlg::*)(std::string&);

struct Row {
  const char* name;
  Check check;
};

constexpr std::array<Row, CSelfSupportUtilityDlg::kCheckCount> kRows = {{
    {"Check Corvane Agent", &CSelfSupportUtilityDlg::checkAgentService},
    {"Check Corvane Heartbeat Agent", &CSelfSupportUtilityDlg::checkHeartbeatAgent},
    {"Check Registry Access", &CSelfSupportUtilityDlg::checkRegistryAccess},
    {"Check Corvane Database Configuration", &CSelfSupportUtilityDlg::checkDatabaseConfiguration},
    {"Check Installation Directory", &CSelfSupportUtilityDlg::checkInstallationDirectory},
    {"Verify Process Tracking", &CSelfSupportUtilityDlg::verifyProcessTracking},
    {"Verify Logon Tracking", &CSelfSupportUtilityDlg::verifyLogonTracking},
    {"Look for McAfee", &CSelfSupportUtilityDlg::lookForMcAfee},
    {"Verify IIS installation", &CSelfSupportUtilityDlg::verifyIisInstallation},
    {"Look for SQL Server Express 2005", &CSelfSupportUtilityDlg::lookForSqlServerExpress2005},
    {"Verify SQL Server Express 2005 Installation",
     &CSelfSupportUtilityDlg::verifySqlServerExpress2005Installation},
    {"Verify Actions", &CSelfSupportUtilityDlg::verifyActions},
}};

}  // namespace

void CheckListWidget::mouseReleaseEvent(QMouseEvent* event) {
  QTreeWidget::mouseReleaseEvent(event);
  if (event->button() == Qt::LeftButton) emit mouseClicked();
}

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
  initResources();
  setWindowTitle("About Self Support Utility");
  auto* icon = new QLabel(this);
  icon->setPixmap(QIcon(":/selfsupportutility/app.png").pixmap(32, 32));
  auto* text = new QLabel("Self Support Utility Version 1.0", this);
  auto* ok = new QPushButton("OK", this);
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  auto* top = new QHBoxLayout;
  top->addWidget(icon);
  top->addWidget(text, 1);
  top->addWidget(ok, 0, Qt::AlignTop);
  setLayout(top);
}

CSelfSupportUtilityDlg::CSelfSupportUtilityDlg(Options options, QWidget* parent)
    : QDialog(parent), options_(std::move(options)) {
  initResources();
  appIcon_ = QIcon(":/selfsupportutility/app.png");
  setWindowIcon(appIcon_);
  setWindowTitle("Corvane Self Support Utility");
  setSizeGripEnabled(false);

  auto* banner = new QLabel(this);
  banner->setPixmap(QIcon(":/selfsupportutility/banner.png").pixmap(32, 32));
  auto* intro = new QLabel(kIntroText, this);
  intro->setWordWrap(true);

  checkList_ = new CheckListWidget(this);
  checkList_->setRootIsDecorated(false);
  checkList_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  checkList_->setSelectionBehavior(QAbstractItemView::SelectRows);
  checkList_->setAllColumnsShowFocus(true);
  checkList_->setUniformRowHeights(true);

  detailsBox_ = new QPlainTextEdit(this);
  detailsBox_->setReadOnly(true);
  detailsBox_->setFixedHeight(80);

  moreDetailsButton_ = new QPushButton("&More Details", this);
  checkNowButton_ = new QPushButton("Check &Now", this);
  closeButton_ = new QPushButton("&Close", this);
  closeButton_->setDefault(true);
  for (QPushButton* button : {moreDetailsButton_, checkNowButton_}) button->setAutoDefault(false);

  auto* top = new QHBoxLayout;
  top->addWidget(banner, 0, Qt::AlignTop);
  top->addWidget(intro, 1);
  auto* buttons = new QVBoxLayout;
  buttons->addWidget(moreDetailsButton_);
  buttons->addWidget(checkNowButton_);
  buttons->addStretch(1);
  buttons->addWidget(closeButton_);
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(detailsBox_, 1);
  bottom->addLayout(buttons);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addWidget(checkList_, 1);
  layout->addLayout(bottom);

  connect(checkNowButton_, &QPushButton::clicked, this,
          &CSelfSupportUtilityDlg::OnBnClickedCheckNow);
  connect(moreDetailsButton_, &QPushButton::clicked, this,
          &CSelfSupportUtilityDlg::OnBnClickedMoreDetails);
  connect(closeButton_, &QPushButton::clicked, this, &QDialog::accept);
  connect(checkList_, &CheckListWidget::mouseClicked, this,
          &CSelfSupportUtilityDlg::OnNMClickCheckList);
  // The worker emits these; the widgets are changed on the GUI thread.
  qRegisterMetaType<std::string>();
  connect(this, &CSelfSupportUtilityDlg::checkDone, this, &CSelfSupportUtilityDlg::showCheck,
          Qt::QueuedConnection);
  connect(this, &CSelfSupportUtilityDlg::runEnded, this, &CSelfSupportUtilityDlg::endRun,
          Qt::QueuedConnection);
  initCheckList();
  // Room for every row and a little empty space below them, where a click clears the selection.
  const int rowHeight = checkList_->sizeHintForRow(0);
  checkList_->setMinimumHeight(checkList_->header()->sizeHint().height() +
                               (kCheckCount + 1) * rowHeight + 2 * checkList_->frameWidth());
  // At least as wide as designed, and wide enough that the details keep about 400 pixels beside
  // the names.
  resize(std::max(720, checkList_->columnWidth(0) + 450), sizeHint().height());
}

CSelfSupportUtilityDlg::~CSelfSupportUtilityDlg() {
  // The checks use this object: the worker ends before any of it goes.
  if (worker_.joinable()) {
    worker_.request_stop();
    worker_.join();
  }
}

QUrl CSelfSupportUtilityDlg::knowledgeBaseAddress(int article) {
  return QUrl(QString(kKnowledgeBaseAddress).arg(article));
}

void CSelfSupportUtilityDlg::initCheckList() {
  const char* images[] = {"information", "warning", "error", "problem", "passed", "notrun"};
  for (std::size_t i = 0; i < statusImages_.size(); ++i) {
    statusImages_[i] = QIcon(QString(":/selfsupportutility/%1.png").arg(images[i]));
  }
  checkList_->setIconSize(QSize(16, 16));
  checkList_->setColumnCount(2);
  checkList_->setHeaderLabels({"Performed Check", "Details / Status"});
  // The details take the width the names leave, up to the list's edge.
  checkList_->header()->setStretchLastSection(true);
  checkList_->clear();
  for (const Row& row : kRows) {
    auto* item = new QTreeWidgetItem(checkList_, QStringList{row.name, QString()});
    item->setIcon(0, statusImages_[kImageNotRun]);
    item->setData(0, kImageRole, kImageNotRun);
    item->setData(0, kArticleRole, 0);
  }
  // Every name whole, in whatever font the system gives: at least 250 pixels, wider when a name
  // needs it.
  checkList_->resizeColumnToContents(0);
  checkList_->setColumnWidth(0, std::max(250, checkList_->columnWidth(0) + 8));
  moreDetailsButton_->setEnabled(false);
}

int CSelfSupportUtilityDlg::internalFailure(std::string& status, const char* text) {
  status = text;
  isInternalFailure_ = true;
  return 0;
}

void CSelfSupportUtilityDlg::OnBnClickedCheckNow() {
  if (worker_.joinable()) return;
  checkNowButton_->setEnabled(false);
  setCursor(Qt::BusyCursor);
  // Each run looks for SQL Server Express afresh, so an uninstalled one is no longer reported.
  sqlExpressFound_ = 0;
  worker_ = std::jthread([this](std::stop_token stop) { runChecks(std::move(stop)); });
}

void CSelfSupportUtilityDlg::runChecks(std::stop_token stop) {
  std::string status;
  for (int r = 0; r < kCheckCount && !stop.stop_requested(); ++r) {
    isInternalFailure_ = false;
    int result = 0;
    try {
      result = (this->*kRows[static_cast<std::size_t>(r)].check)(status);
    } catch (const std::exception& error) {
      // The row shows what went wrong; the other checks still run.
      result = internalFailure(status, error.what());
    }
    emit checkDone(r, result, isInternalFailure_, status);
  }
  isInternalFailure_ = false;
  emit runEnded();
}

void CSelfSupportUtilityDlg::showCheck(int row, int result, bool isInternalFailure,
                                       const std::string& status) {
  QTreeWidgetItem* item = checkList_->topLevelItem(row);
  item->setText(1, QString::fromStdString(status));
  const int image = result > 0 ? kImageProblem : isInternalFailure ? kImageWarning : kImagePassed;
  item->setIcon(0, statusImages_[static_cast<std::size_t>(image)]);
  item->setData(0, kImageRole, image);
  // A passing row forgets its article, so More Details never opens a problem that is gone.
  item->setData(0, kArticleRole, std::max(result, 0));
}

void CSelfSupportUtilityDlg::endRun() {
  // The worker has sent its last signal and is returning.
  worker_.join();
  unsetCursor();
  checkNowButton_->setEnabled(true);
  emit checksFinished();
}

void CSelfSupportUtilityDlg::done(int result) {
  // A check under way still ends (a connect within its time-out); the rest are not started.
  worker_.request_stop();
  QDialog::done(result);
}

int CSelfSupportUtilityDlg::firstSelectedRow() const {
  int first = -1;
  for (const QModelIndex& index : checkList_->selectionModel()->selectedRows()) {
    if (first < 0 || index.row() < first) first = index.row();
  }
  return first;
}

void CSelfSupportUtilityDlg::OnNMClickCheckList() {
  const int row = firstSelectedRow();
  QTreeWidgetItem* item = row >= 0 ? checkList_->topLevelItem(row) : nullptr;
  detailsText_ = item != nullptr ? item->text(1) : QString();
  moreDetailsButton_->setEnabled(item != nullptr && item->data(0, kArticleRole).toInt() > 0);
  detailsBox_->setPlainText(detailsText_);
}

void CSelfSupportUtilityDlg::OnBnClickedMoreDetails() {
  const int row = firstSelectedRow();
  if (row < 0) return;
  const int article = checkList_->topLevelItem(row)->data(0, kArticleRole).toInt();
  if (article <= 0) return;
  const QUrl address = knowledgeBaseAddress(article);
  bool isOpened = false;
  if (options_.openUrl) {
    isOpened = options_.openUrl(address);
  } else {
    // The desktop's opener, through the one start that hands on no descriptor of the
    // dialog's.
    isOpened =
        platform::startForUser({"xdg-open", address.toString(QUrl::FullyEncoded).toStdString()})
            .isOk();
  }
  if (!isOpened) {
    // Without a desktop opener nothing would happen at all: the address is the next best thing.
    // Shown without blocking, so the dialog stays usable behind it.
    auto* box =
        new QMessageBox(QMessageBox::Information, QStringLiteral("More Details"),
                        QStringLiteral("No browser could be opened here. The article is at:\n") +
                            address.toString(),
                        QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("articleAddressBox"));
    box->setTextInteractionFlags(Qt::TextSelectableByMouse);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
  }
}

void CSelfSupportUtilityDlg::showAbout() {
  CAboutDlg about(this);
  about.exec();
}

void CSelfSupportUtilityDlg::contextMenuEvent(QContextMenuEvent* event) {
  // The window menu of other systems is not offered here, so the About entry lives in the
  // dialog's own context menu.
  QMenu menu(this);
  menu.addAction("&About SelfSupportUtility...", this, &CSelfSupportUtilityDlg::showAbout);
  menu.exec(event->globalPos());
}
