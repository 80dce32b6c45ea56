#ifndef VELNOR_HPP
#define VELNOR_HPP

// Shared by the two programs: the server's reception record.

struct s_message {
    unsigned int count_bits;
    char character;
    char *text;
};
typedef struct s_message t_message;

extern t_message message;

#endif
