// The panel's own read-only log viewer: a window that shows a control's log file and
// follows it as it grows. Lines may end in CR LF or LF; a file that is replaced or
// shortened (the log's size limit rewrites it) is read again from its start.
#pragma once

#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <cstdint>

class QLabel;
class QPlainTextEdit;

namespace ravonel::panel {

class LanguageService;

class LogViewer : public QWidget {
    Q_OBJECT
  public:
    // The most the viewer reads of a file at once: of a larger one it shows the end.
    static constexpr std::int64_t kMaxRead = std::int64_t{8} * 1024 * 1024;

    // `languages` may be null: the texts are then English.
    LogViewer(const QString& path, LanguageService* languages, QWidget* parent = nullptr);

    const QString& path() const { return path_; }
    // The lines shown, joined by "\n".
    QString shownText() const;
    // Reads what the file gained since the last look.
    void follow();

  private:
    void retranslate();
    void reload();
    void append(const QByteArray& bytes);

    QString path_;
    QPointer<LanguageService> languages_;
    QPlainTextEdit* view_;
    QLabel* state_;
    QTimer poll_;
    std::int64_t offset_ = 0;     // bytes of the file read so far
    std::uint64_t identity_ = 0;  // device and inode of the file read
    QByteArray partial_;          // a last line without its end yet
    bool missing_ = false;
};

}  // namespace ravonel::panel
