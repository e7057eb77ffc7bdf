// What every wizard page shares: the title, the icons, the About item, sizes
// in dialog units, and the rule that the page on screen is the main window
// (the owner of the error dialog and the message boxes).
#pragma once

#include <QDialog>
#include <QString>

#include <string>

namespace tq {

inline QString Q(const std::u16string& s) {
    return QString::fromUtf16(s.data(), static_cast<qsizetype>(s.size()));
}
inline std::u16string U(const QString& s) {
    return std::u16string(reinterpret_cast<const char16_t*>(s.utf16()), static_cast<std::size_t>(s.size()));
}

// "%s %s" with the product and its version.
QString PageTitle();

// The page on screen; null when the wizard is not running.
QWidget* MainWindow();
void SetMainWindow(QWidget* page);

// Icons of the pages: the window icon and the page's picture.
enum class PageIcon { Window, Page, Output };
QIcon LoadPageIcon(PageIcon which);
// The program's own icon (desktop/), in every size it is drawn in.
QIcon ProgramIcon();

class TQPage : public QDialog {
  public:
    // widthDu, heightDu: the page's size in dialog units.
    TQPage(int widthDu, int heightDu, const char* name);

    // Dialog units to pixels, from the page font's average character width
    // and height (as the dialog templates measure them).
    QRect Du(int x, int y, int w, int h) const;
    template <class W>
    W* Place(W* widget, const char* id, int x, int y, int w, int h) {
        widget->setObjectName(id);
        widget->setGeometry(Du(x, y, w, h));
        return widget;
    }
    // A label showing an icon at a place in dialog units.
    void PlaceIcon(PageIcon which, const char* id, int x, int y);

    // Shows the page as the main window.
    void ShowAsMainWindow();

  protected:
    void contextMenuEvent(QContextMenuEvent* event) override;

  private:
    int baseX_;
    int baseY_;
};

}  // namespace tq
