// The error dialog as a window: the main message beside the error icon, a
// link that shows or hides the whole record chain in a read-only field, and
// OK. The dialog measures its texts and sizes itself to them.
#pragma once

#include <QDialog>
#include <QPushButton>

class QLabel;
class QPlainTextEdit;

namespace tq {

// The link: blue underlined text with the hand cursor, still a button that
// the keyboard reaches.
class TQErrorLink final : public QPushButton {
  public:
    explicit TQErrorLink(QWidget* parent);

  protected:
    void paintEvent(QPaintEvent*) override;
};

class TQErrorDialog final : public QDialog {
  public:
    static constexpr int kMinWidthCollapsed = 175;
    static constexpr int kMinWidthExpanded = 250;

    TQErrorDialog(QWidget* owner, const QString& title, const QString& message, const QString& details);

    bool Expanded() const { return expanded_; }
    void Toggle();

    // The label shows the message with any word too long for the dialog
    // shortened; this is the message as given.
    QLabel* Message() const { return message_; }
    const QString& MessageText() const { return messageText_; }
    TQErrorLink* Link() const { return link_; }
    QPlainTextEdit* Details() const { return details_; }
    QPushButton* Ok() const { return ok_; }

  private:
    void Layout();

    QString messageText_;
    QLabel* icon_;
    QLabel* message_;
    TQErrorLink* link_;
    QPlainTextEdit* details_;
    QPushButton* ok_;
    bool expanded_ = false;
};

}  // namespace tq
