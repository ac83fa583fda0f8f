#include "FileChooser.h"

#include <QAbstractItemView>
#include <QFileDialog>
#include <QFileInfo>
#include <QListView>
#include <QTreeView>

namespace {
// Directory mode lists files too; with several rows selectable, Open takes them all, files
// and folders alike, instead of entering the first folder.
class FilesAndFoldersDialog : public QFileDialog {
public:
    FilesAndFoldersDialog()
    {
        setOption(QFileDialog::DontUseNativeDialog);
        setFileMode(QFileDialog::Directory);
        setOption(QFileDialog::ShowDirsOnly, false);
        for (auto *view : findChildren<QAbstractItemView *>())
            if (qobject_cast<QListView *>(view) || qobject_cast<QTreeView *>(view))
                view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    }

    void accept() override
    {
        QStringList chosen = selectedFiles();
        chosen.removeIf([](const QString &p) { return !QFileInfo::exists(p); });
        if (chosen.isEmpty())
            return;
        chosen_ = chosen;
        QDialog::accept();
    }

    QStringList chosen_;
};
} // namespace

namespace FileChooser {

QStringList filesAndFolders(const QString &title)
{
    FilesAndFoldersDialog dialog;
    dialog.setObjectName(QStringLiteral("filesAndFoldersChooser"));
    dialog.setWindowTitle(title);
    return dialog.exec() == QDialog::Accepted ? dialog.chosen_ : QStringList();
}

QStringList files(const QString &title)
{
    QFileDialog dialog;
    dialog.setObjectName(QStringLiteral("filesChooser"));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setFileMode(QFileDialog::ExistingFiles);
    dialog.setWindowTitle(title);
    return dialog.exec() == QDialog::Accepted ? dialog.selectedFiles() : QStringList();
}

} // namespace FileChooser
