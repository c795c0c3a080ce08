#pragma once
// The downloads list under the window's form: a filter box, a table and a grid of
// thumbnails over the same rows, opening a row with the desktop's default application, and
// a context menu with Open, Show in folder, Copy URL and Copy SHA-256.
#include <functional>

#include <QString>
#include <QWidget>

class QAbstractItemView;
class QAction;
class QLineEdit;
class QListView;
class QMenu;
class QModelIndex;
class QStackedWidget;
class QTableView;
class QToolButton;
class QUrl;
class TDownloadsFilter;
class TDownloadsModel;

class TDownloadsView : public QWidget {
    Q_OBJECT
public:
    explicit TDownloadsView(QWidget* parent = nullptr);

    TDownloadsModel* Model;
    TDownloadsFilter* Filter;
    QLineEdit* EditDownloadsFilter;
    QToolButton* SpeedButtonTable;
    QToolButton* SpeedButtonPictures;
    QStackedWidget* PageDownloads;
    QTableView* TableDownloads;
    QListView* GridDownloads;
    QMenu* PopupMenuDownloads;
    QAction* Open1;
    QAction* ShowInFolder1;
    QAction* CopyUrl1;
    QAction* CopySha2561;

    // Replaceable for tests: hands a file or folder to the desktop's default application.
    std::function<bool(const QUrl& url)> OpenUrl;
    // Replaceable: a message box with a single OK button.
    std::function<void(const QString& text, const QString& title)> ShowMessage;
    // The user switched between the table and the grid.
    std::function<void()> OnViewModeChange;
    // The user sorted the list by another column or turned its order.
    std::function<void()> OnSortChange;

    bool GridMode() const;
    void SetGridMode(bool grid);
    QAbstractItemView* CurrentView() const;

    // The column the list is sorted by, and which way; the time column falling by default.
    int SortColumn() const;
    Qt::SortOrder SortOrder() const;
    void SetSort(int column, Qt::SortOrder order);

    // The row of the model a view's index stands for; -1 for none.
    int SourceRow(const QModelIndex& viewIndex) const;
    // The row under the current item of the view shown; -1 for none.
    int CurrentRow() const;

    void EditDownloadsFilterChange(const QString& text);
    void DownloadsActivated(const QModelIndex& index);
    void DownloadsContextPopup(QAbstractItemView* view, const QPoint& pos);
    void Open1Click();
    void ShowInFolder1Click();
    void CopyUrl1Click();
    void CopySha2561Click();

    // Opens the saved file of a row with the desktop's default application, after making
    // sure it is still the file saved below the output folder and no program.
    void OpenRow(int row);
    void ShowRowInFolder(int row);

private:
    void CreateToolbar();
    void CreateViews();
    void CreateMenu();
    // The saved file of a row, checked; empty with the user told why when it may not be used.
    QString CheckedPath(int row, const QString& action);
};
