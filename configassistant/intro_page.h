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
  explicit IntroPage(SetupSession& session, QWidget* parent = nullptr);
  ~IntroPage() override;

  void initializePage() override;
  int nextId() const override;

 private:
  std::unique_ptr<Ui::IntroPageClass> ui_;
  SetupSession* session_;  // the window's
};

}  // namespace brellix::wizard
