module velmorra/benchpeer

go 1.19
