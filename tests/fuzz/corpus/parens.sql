a (b; (c; d)); e ) ; f - 1 / 2;
g; 'unterminated; x