#pragma once

#include <QObject>
#include <QString>

namespace kestrune {

// The table of this computer's words for the window texts: a view writes its
// text with {key} where the word goes (Words.text("{thisComputer}에 연결하기")),
// and gets it back filled in from the same table the model's texts use.
class ThisComputerWordsObject final : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  Q_INVOKABLE QString text(const QString& source) const;
};

}  // namespace kestrune
