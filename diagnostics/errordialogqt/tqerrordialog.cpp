/*
 * A Qt error dialog with an icon, a wrapped message, a link-styled button that shows or hides a
 * details field, and OK. Layout places every child by hand and fixes the dialog's size; it runs
 * once at construction and again on each toggle. It measures text against a width taken from the
 * screen. An overlong word in the message is shortened in its middle, with the full text in a
 * tooltip, while long detail lines scroll instead of widening the dialog.
 */
#include "diagnostics/errordialogqt/tqerrordialog.h"

#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>

namespace tq {

namespace {

constexpr int kGap = 8;

QString LinkText(bool expanded) {
    return expanded ? QStringLiteral("Hide detailed error information")
                    : QStringLiteral("Show detailed error information");
}

// Each run of characters between white space that is wider than `width`,
// shortened in its middle to fit.
QString ShortenLongWords(const QFontMetrics& m, const QString& text, int width) {
    QString out;
    qsizetype start = 0;
    // The text is split into alternating runs of white space and non-space, and only non-space
    // runs wider than width are elided, so spacing and line breaks come out unchanged. For
    // example, "a  bbbb" gives the runs "a", "  " and "bbbb".
    while (start < text.size()) {
        qsizetype end = start;
        const bool space = text[start].isSpace();
        while (end < text.size() && text[end].isSpace() == space) ++end;
        const QString run = text.mid(start, end - start);
        out += !space && m.horizontalAdvance(run) > width ? m.elidedText(run, Qt::ElideMiddle, width) : run;
        start = end;
    }
    return out;
}

}  // namespace

TQErrorLink::TQErrorLink(QWidget* parent) : QPushButton(parent) {
    setObjectName("1014");
    setCursor(Qt::PointingHandCursor);
    setFlat(true);
    setAutoDefault(false);
}

// The button face is replaced by underlined blue text. With focus, a dotted rectangle around the
// text's bounds shows it.
void TQErrorLink::paintEvent(QPaintEvent*) {
    QPainter p(this);
    QFont f = font();
    f.setUnderline(true);
    p.setFont(f);
    p.setPen(QColor(0, 0, 255));
    p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text());
    if (hasFocus()) {
        QFontMetrics m(f);
        QRect r = m.boundingRect(rect(), Qt::AlignLeft | Qt::AlignVCenter, text());
        p.setPen(QPen(palette().color(QPalette::WindowText), 1, Qt::DotLine));
        p.drawRect(r.adjusted(0, 0, 0, -1));
    }
}

// messageText_ keeps the unshortened message, because each Layout pass shortens it afresh for the
// current measure.
TQErrorDialog::TQErrorDialog(QWidget* owner, const QString& title, const QString& message,
                             const QString& details)
    : QDialog(owner), messageText_(message) {
    setObjectName("TQErrorDialog");
    setWindowTitle(title.isEmpty() ? QStringLiteral("Error") : title);
    icon_ = new QLabel(this);
    icon_->setObjectName("1010");
    const int iconSize = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
    icon_->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxCritical, nullptr, this).pixmap(iconSize));
    icon_->setFixedSize(iconSize, iconSize);
    message_ = new QLabel(this);
    message_->setObjectName("1013");
    message_->setWordWrap(true);
    message_->setTextFormat(Qt::PlainText);
    message_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    link_ = new TQErrorLink(this);
    link_->setText(LinkText(false));
    details_ = new QPlainTextEdit(details, this);
    details_->setObjectName("1012");
    details_->setReadOnly(true);
    ok_ = new QPushButton(QStringLiteral("OK"), this);
    ok_->setObjectName("1");
    ok_->setDefault(true);
    connect(ok_, &QPushButton::clicked, this, &QDialog::accept);
    connect(link_, &QPushButton::clicked, this, [this] { Toggle(); });
    Layout();
    ok_->setFocus();
}

void TQErrorDialog::Toggle() {
    expanded_ = !expanded_;
    link_->setText(LinkText(expanded_));
    Layout();
}

void TQErrorDialog::Layout() {
    const QFontMetrics m(font());
    const QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    const int screenWidth = screen ? screen->geometry().width() : 1024;
    const int screenHeight = screen ? screen->geometry().height() : 768;
    // The measure is half the screen width, less the icon, plus 100: on a 1920-wide screen with a
    // 32-pixel icon, 960 - 32 + 100 = 1028. With no screen, 1024 by 768 is assumed.
    const int measure = screenWidth / 2 - icon_->width() + 100;
    const QRect bounds(0, 0, measure, measure);
    const int minWidth = expanded_ ? kMinWidthExpanded : kMinWidthCollapsed;

    icon_->move(kGap, kGap);
    // A word longer than the measure (a damaged line's token) cannot wrap:
    // it is shortened in its middle, and the whole message stays in the tip
    // and in the details.
    message_->setText(ShortenLongWords(m, messageText_, measure));
    // The tooltip is set only when shortening changed the text, and is cleared otherwise.
    message_->setToolTip(message_->text() == messageText_ ? QString() : messageText_);
    QRect msg = m.boundingRect(bounds, Qt::TextWordWrap, message_->text());
    int top = kGap;
    int contentBottom;
    // A message no taller than the icon is centred beside it, and the content ends at the icon's
    // bottom. For example, with an icon 32 high and a message 16 high, top = 8 + 8 = 16.
    if (msg.height() <= icon_->height()) {
        top = kGap + (icon_->height() - msg.height()) / 2;
        contentBottom = icon_->geometry().bottom() + 1;
    } else {
        contentBottom = top + msg.height();
    }
    message_->setGeometry(icon_->geometry().right() + 1 + kGap, top, msg.width() + 2, msg.height());

    QFont linkFont = link_->font();
    linkFont.setUnderline(true);
    const QRect linkText = QFontMetrics(linkFont).boundingRect(link_->text());
    link_->setGeometry(kGap, contentBottom + kGap, linkText.width() + 4, linkText.height() + 4);
    int bottom = link_->geometry().bottom() + 1;

    // The content is as wide as the wider of the message and the link plus a gap, but no less than
    // the minimum for the current state.
    int contentWidth = std::max(message_->geometry().right() + 1, link_->geometry().right() + 1) + kGap;
    contentWidth = std::max(contentWidth, minWidth);

    if (expanded_) {
        const QString text = details_->toPlainText();
        const QRect wrapped = m.boundingRect(bounds, Qt::TextWordWrap, text);
        const QRect unwrapped = m.boundingRect(QRect(0, 0, 100000, 100000), 0, text);
        // A word longer than the measure would make the wrapped text as wide:
        // the field is never wider than the measure, and scrolls.
        const int textWidth = std::min(wrapped.width(), measure);
        // Lines that would be wider than the field turn wrapping off and force a horizontal scroll
        // bar, whose height then joins the field's.
        const bool longLines = unwrapped.width() > textWidth;
        details_->setLineWrapMode(longLines ? QPlainTextEdit::NoWrap : QPlainTextEdit::WidgetWidth);
        details_->setHorizontalScrollBarPolicy(longLines ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
        // Many records: the field stops at half the screen's height and
        // scrolls down too.
        const int fullHeight =
            unwrapped.height() + 24 + (longLines ? details_->horizontalScrollBar()->sizeHint().height() : 0);
        // On a 768-high screen, the field stops at 384 pixels; it is never capped below 100.
        const int height = std::min(fullHeight, std::max(screenHeight / 2, 100));
        details_->setVerticalScrollBarPolicy(height < fullHeight ? Qt::ScrollBarAlwaysOn
                                                                 : Qt::ScrollBarAlwaysOff);
        int width = textWidth + 24;
        // When the text plus its margins fits the content, the field widens to the content less a
        // gap; otherwise the dialog widens to the field plus a gap on each side. For example, with
        // contentWidth 400 and textWidth 300, 332 <= 400 gives a width of 392.
        if (textWidth + 32 <= contentWidth)
            width = contentWidth - kGap;
        else
            contentWidth = width + 2 * kGap;
        details_->setGeometry(kGap, bottom + kGap, width, height);
        details_->show();
        bottom = details_->geometry().bottom() + 1;
    } else {
        details_->hide();
    }

    // OK is at least 75 by 23 and centred under the content; the dialog is never less than 50
    // high.
    const QSize okSize = ok_->sizeHint().expandedTo(QSize(75, 23));
    ok_->setGeometry((contentWidth - okSize.width()) / 2, bottom + kGap, okSize.width(), okSize.height());
    const int height = std::max(ok_->geometry().bottom() + 1 + kGap, 50);
    setFixedSize(std::max(contentWidth, minWidth), height);
}

}  // namespace tq
