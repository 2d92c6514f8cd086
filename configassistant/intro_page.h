#pragma once

#include <QWizardPage>
#include <memory>

namespace Ui {
class IntroPageClass;
}

namespace brellix::wizard {

class SetupSession;

// The first page: greets the user; other texts in database-initialisation mode and for an agent
// that already has actions. Stores nothing.
class IntroPage : public QWizardPage {
  Q_OBJECT

 public:
  explicit IntroPage(QWidget* parent = nullptr);
  ~IntroPage() override;

  void initializePage() override;
  int nextId() const override;

 private:
  std::unique_ptr<Ui::IntroPageClass> ui_;
  std::shared_ptr<SetupSession> session_;
};

// The apply page and the finish page; what they do comes with the apply step.
class ApplySettingsPage : public QWizardPage {
  Q_OBJECT

 public:
  explicit ApplySettingsPage(QWidget* parent = nullptr);
};

class DialogFinished : public QWizardPage {
  Q_OBJECT

 public:
  explicit DialogFinished(QWidget* parent = nullptr);
};

}  // namespace brellix::wizard
