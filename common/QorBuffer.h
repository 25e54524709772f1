// Block buffering on a POSIX descriptor for the disk files. The descriptor is
// not owned. Reads serve bytes and LF-terminated lines; writes go out one full
// block at a time and a short or interrupted write is resumed, never repeated.
#pragma once

#include <string>

#include "QorBaseObj.h"

class QorBuffer : public virtual QorBaseObj {
public:
    explicit QorBuffer(int capacity);
    ~QorBuffer() override;
    QorBuffer(const QorBuffer&) = delete;
    QorBuffer& operator=(const QorBuffer&) = delete;

    int getCapacity() const { return capacity; }

protected:
    int capacity;
    unsigned char* data = nullptr;
    int count = 0;
    unsigned char* cursor = nullptr;
    unsigned char* last = nullptr;
};

class QorFDBuffer : public QorBuffer {
public:
    QorFDBuffer(int fd, int capacity);

protected:
    int fd;
    int endFlag = 0;
};

template <class F>
class QorFDReadBuffer : public QorFDBuffer {
public:
    QorFDReadBuffer(int fd, int capacity);

    // Bytes copied, 0 at end of data, -1 on a read error.
    [[nodiscard]] int read(unsigned char* dest, int len);
    // The next line with its LF; its length, 0 at end of data, -1 on error.
    // A CR LF pair is never split across blocks, whatever the mode.
    [[nodiscard]] int readLine(std::string& line, int mode);
    [[nodiscard]] int fill();

private:
    bool drained() const { return cursor == nullptr || cursor > last; }
};

template <class F>
class QorFDWriteBuffer : public QorFDBuffer {
public:
    QorFDWriteBuffer(int fd, int capacity);
    ~QorFDWriteBuffer() override;

    [[nodiscard]] int write(const unsigned char* src, int len);
    [[nodiscard]] int writeLine(const std::string& line, int eol);
    // 0 once every pending byte reached the descriptor; -1 keeps the unwritten
    // remainder pending.
    [[nodiscard]] int flush();
    // Sticky: set once any write to the descriptor failed.
    bool failed() const { return writeError != 0; }

private:
    int writeDirect(const unsigned char* src, int len);
    int writeError = 0;
};

class QorFile;
extern template class QorFDReadBuffer<QorFile>;
extern template class QorFDWriteBuffer<QorFile>;
