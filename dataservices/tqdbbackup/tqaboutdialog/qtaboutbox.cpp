/*
 * Implements the About box with Qt. Each setter only converts its text to a QString and keeps it,
 * and Show builds a modal dialog from the kept values and waits until it is closed.
 * InstallQtAboutBox registers a factory that makes a new box for each request, parented to
 * whatever window the given function returns at that moment.
 */
#include "dataservices/tqdbbackup/tqaboutdialog/qtaboutbox.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include "dataservices/tqdbbackup/tqaboutdialog/aboutbox.h"

namespace tq {

namespace {

QString Q(const std::u16string& s) {
    // Copies exactly s.size() UTF-16 units, so no terminating zero is needed.
    return QString::fromUtf16(s.data(), static_cast<qsizetype>(s.size()));
}

class QtAboutBox final : public itqAboutBox {
  public:
    explicit QtAboutBox(QWidget* owner) : owner_(owner) {}
    HRESULT SetProductName(const std::u16string& v) override { return Keep(product_, v); }
    HRESULT SetVersion(const std::u16string& v) override { return Keep(version_, v); }
    HRESULT SetFirstYear(const std::u16string& v) override { return Keep(firstYear_, v); }
    HRESULT SetLastYear(const std::u16string& v) override { return Keep(lastYear_, v); }
    HRESULT SetRelease(const std::u16string& v) override { return Keep(release_, v); }
    HRESULT SetNotice(const std::u16string& v) override { return Keep(notice_, v); }
    HRESULT SetShowNotice(bool show) override {
        showNotice_ = show;
        return S_OK;
    }
    HRESULT Show() override {
        // The dialog lives on the stack; the layout, labels, text field and buttons take it as
        // parent and are deleted with it when Show returns.
        QDialog box(owner_);
        box.setObjectName("AboutBox");
        box.setWindowTitle(QStringLiteral("About %1").arg(product_));
        auto* layout = new QVBoxLayout(&box);
        // The <b> makes the label rich text, so the name is HTML-escaped here; the window title is
        // plain text and takes the name unchanged.
        auto* name = new QLabel(QStringLiteral("<b>%1</b>").arg(product_.toHtmlEscaped()), &box);
        name->setObjectName("product");
        QFont big = name->font();
        big.setPointSizeF(big.pointSizeF() * 1.6);
        name->setFont(big);
        layout->addWidget(name);
        // One arg call with four strings fills %1 to %4 in a single pass, so a value that itself
        // holds "%2" is not filled again.
        auto* lines = new QLabel(QStringLiteral("Version %1 (release %2)\nCopyright %3-%4")
                                     .arg(version_, release_, firstYear_, lastYear_),
                                 &box);
        lines->setObjectName("version");
        layout->addWidget(lines);
        if (showNotice_) {
            // The notice uses CRLF line ends; the text field gets plain line feeds.
            auto* notice = new QPlainTextEdit(QString(notice_).replace("\r\n", "\n"), &box);
            notice->setObjectName("notice");
            notice->setReadOnly(true);
            notice->setMinimumSize(420, 160);
            layout->addWidget(notice);
        }
        auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, &box);
        QObject::connect(buttons, &QDialogButtonBox::accepted, &box, &QDialog::accept);
        layout->addWidget(buttons);
        // Blocks until the dialog is closed; Show returns S_OK however it was closed.
        box.exec();
        return S_OK;
    }

  private:
    static HRESULT Keep(QString& field, const std::u16string& value) {
        field = Q(value);
        return S_OK;
    }
    QWidget* owner_;
    QString product_, version_, firstYear_, lastYear_, release_, notice_;
    bool showNotice_ = false;
};

}  // namespace

void InstallQtAboutBox(std::function<QWidget*()> owner) {
    SetAboutBoxFactory([owner](std::unique_ptr<itqAboutBox>& box) -> HRESULT {
        // owner is called at each creation, not at installation; an empty function gives a box
        // with no parent.
        box = std::make_unique<QtAboutBox>(owner ? owner() : nullptr);
        return S_OK;
    });
}

}  // namespace tq
