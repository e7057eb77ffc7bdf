// The user interface of the unattended flows: the terminal. Questions are
// asked on the terminal when standard input is one; without a terminal the
// answer is the negative one and the message names the option that answers
// the question unattended. Warnings are printed and counted, and the error
// dialog prints its main message and the whole record chain.
#pragma once

#include <cstdio>
#include <string>

#include "platform/ui/userinterface.h"

namespace tq {

class TerminalUserInterface final : public ui::itqUserInterface {
  public:
    TerminalUserInterface(std::FILE* in, std::FILE* out, bool interactive);

    int MessageBox(const std::u16string& text, const std::u16string& caption, unsigned flags) override;
    void ShowError(const std::u16string& title, const std::u16string& message,
                   const std::u16string& details) override;

    // The option that answers the next question unattended, named in the
    // message when there is no terminal to ask on.
    void SetAnswerHint(std::u16string hint) { hint_ = std::move(hint); }
    int Warnings() const { return warnings_; }

    // The record chain as the terminal shows it: one record a line, ended by
    // LF, a record that repeats the one before it left out.
    static std::string DetailLines(const std::u16string& details);
    bool ErrorShown() const { return errorShown_; }

  private:
    std::FILE* in_;
    std::FILE* out_;
    bool interactive_;
    std::u16string hint_;
    int warnings_ = 0;
    bool errorShown_ = false;
};

}  // namespace tq
