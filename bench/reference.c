/* The least work the race program's contract allows: the same transcript, written with exactly
 * one write(2) per line, from a results file read in large blocks. Memory grows only with the
 * longest word. */

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

struct bet {
    const char* name;
    const char* horse;
};

/* The order matters: race takes the first three or all four, so the last entry is the one that
   sits out. */
static const struct bet bettors[] = {
    {"Zibbo", "RunsLikeACow"},
    {"Kep", "Molasses"},
    {"Trunx", "TurtlePower"},
    {"Wolpa", "GreasedLightning"},
};

/* One buffer serves all the lines and is freed at the end of main. */
static char* line;
static size_t lineCapacity;

static void reserve(size_t size)
{
    if (size > lineCapacity) {
        /* Doubling the size asked for keeps reallocations rare: a first line of 20 bytes gets 40. */
        lineCapacity = size * 2;
        line = realloc(line, lineCapacity);
        if (line == NULL) {
            perror("reference");
            exit(1);
        }
    }
}

/* One line made of two pieces and a newline, in one write. */
static void writeLine(const char* first, size_t firstLength, const char* second, size_t secondLength)
{
    const size_t length = firstLength + secondLength + 1;
    reserve(length);
    memcpy(line, first, firstLength);
    memcpy(line + firstLength, second, secondLength);
    line[length - 1] = '\n';
    /* A write taken only in part also ends the program, since continuing it would cost a second
       call for the line. */
    if (write(STDOUT_FILENO, line, length) != (ssize_t)length) {
        perror("reference");
        exit(1);
    }
}

static void race(long long index, const char* winner, size_t length)
{
    writeLine("Winner: ", 8, winner, length);
    /* Counting from 0, races 2, 3 and 4 have four bettors; races 0, 1 and those from 5 on have
       three. */
    const size_t attached = index >= 2 && index < 5 ? 4 : 3;
    for (size_t i = 0; i < attached; ++i) {
        /* winner has no terminating null, so the lengths are compared first, which also keeps
           memcmp within both names. */
        const int wins = strlen(bettors[i].horse) == length && memcmp(bettors[i].horse, winner, length) == 0;
        const char* verdict = wins ? " wins!" : " loses.";
        writeLine(bettors[i].name, strlen(bettors[i].name), verdict, strlen(verdict));
    }
}

static int isSeparator(char byte)
{
    return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\v' || byte == '\f' || byte == '\r';
}

int main(int argc, char* argv[])
{
    const int fd = open(argc > 1 ? argv[1] : "race.txt", O_RDONLY);
    if (fd < 0) {
        perror("reference");
        return 1;
    }
    static char block[1 << 16];
    char* word = NULL;
    size_t length = 0;
    size_t capacity = 0;
    long long index = 0;
    ssize_t got;
    /* word and length outlive a block, so a word split between two reads is joined. */
    while ((got = read(fd, block, sizeof block)) > 0) {
        for (ssize_t i = 0; i < got; ++i) {
            if (!isSeparator(block[i])) {
                if (length == capacity) {
                    /* Capacity goes 64, 128, 256 and is kept from word to word. */
                    capacity = capacity == 0 ? 64 : capacity * 2;
                    word = realloc(word, capacity);
                    if (word == NULL) {
                        perror("reference");
                        return 1;
                    }
                }
                word[length++] = block[i];
            } else if (length > 0) {
                race(index++, word, length);
                length = 0;
            }
        }
    }
    /* The last word may have no separator after it, so it is still pending here. */
    if (length > 0) {
        race(index, word, length);
    }
    free(word);
    free(line);
    close(fd);
    /* got is 0 at the end of the file and negative if reading failed. */
    return got < 0 ? 1 : 0;
}
