-- A table of 40000 rows made, indexed, summed, sorted and grouped in memory.
CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT, c REAL);
WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 40000)
  INSERT INTO t SELECT x, printf('row %06d %s', x * 7919 % 40000, hex(x)), x / 7.0 FROM n;
CREATE INDEX tb ON t(b);
SELECT count(*), sum(length(b)), round(avg(c), 3) FROM t;
SELECT b FROM t ORDER BY b DESC LIMIT 3;
SELECT substr(b, 1, 5), count(*) FROM t GROUP BY 1 ORDER BY 2 DESC, 1 LIMIT 3;
