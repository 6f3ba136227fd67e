INSERT INTO T VALUES ('a;b', 'it''s');
SELECT "x;""y" FROM T; -- c;
/* d; */ x;;  ;
