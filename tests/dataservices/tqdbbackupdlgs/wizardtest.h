// Driving the real wizard pages offscreen: an installation with Broker.ini
// and Workspaces.lst in a temporary folder, and an answerer that deals with
// the modal windows the pages open (message boxes, the error dialog).
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "dataservices/tqdbbackup/tqdbbackupdlgs/tqpage.h"
#include "diagnostics/errordialogqt/tqerrordialog.h"
#include "fixture.h"
#include "support/tempfolder.h"

namespace tq::test {

inline void WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

using Entries = std::vector<std::pair<std::string, std::string>>;

// A program folder with Broker.ini naming ws/, whose Workspaces.lst lists
// the given entries (name, folder below ws/).
struct Installation {
    test::TempFolder temp;
    std::string program = temp / "bin";
    std::string workspaces = temp / "ws";
    explicit Installation(const Entries& entries) {
        std::filesystem::create_directories(program);
        std::filesystem::create_directories(workspaces);
        WriteText(program + "/Broker.ini", "[Broker]\nWorkspacesFolder=" + workspaces + "\n");
        std::string list;
        for (const auto& [name, folder] : entries) list += "WORKSPACE \"" + name + "\" \"" + folder + "\"\n";
        WriteText(workspaces + "/Workspaces.lst", list);
    }
};

// What a modal window said, and how it was answered.
struct Seen {
    std::string kind;  // "message" or "error"
    std::string text;  // the message box text, or the error dialog's message
    std::string details;
};

// Answers modal windows as they appear: each answer is a button text for a
// message box ("OK", "Cancel", "Yes", "No"); an error dialog is closed with OK.
class Answerer {
  public:
    explicit Answerer(std::vector<std::string> answers = {}) : answers_(std::move(answers)) {
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
        timer_.start();
    }
    std::vector<Seen> seen;
    // Called first; returns true when it dealt with the window itself.
    std::function<bool(QWidget*)> onModal;

  private:
    void Poll() {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible()) return;
        if (onModal && onModal(modal)) return;
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            seen.push_back({"message", box->text().toStdString(), {}});
            const std::string answer = next_ < answers_.size() ? answers_[next_++] : "OK";
            if (answer == "Return") {
                QTest::keyClick(box, Qt::Key_Return);
                return;
            }
            for (QAbstractButton* b : box->buttons())
                if (b->text().remove('&').toStdString() == answer) {
                    b->click();
                    return;
                }
            box->reject();
            return;
        }
        if (auto* error = dynamic_cast<TQErrorDialog*>(modal)) {
            seen.push_back(
                {"error", error->MessageText().toStdString(), error->Details()->toPlainText().toStdString()});
            error->Ok()->click();
            return;
        }
        if (auto* dialog = qobject_cast<QDialog*>(modal)) {
            seen.push_back({modal->objectName().toStdString(), {}, {}});
            dialog->reject();
        }
    }
    std::vector<std::string> answers_;
    std::size_t next_ = 0;
    QTimer timer_;
};

}  // namespace tq::test
