SET TERM !! ;
CREATE PROCEDURE P AS BEGIN x; y; END!!
SET TERM ; !!
/* c */ set	Term ^ ;a; b^ SET TERM ; ^c;
SET TERM ^ x; SET GENERATOR G TO 5;
