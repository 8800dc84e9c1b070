module velmorra/oracle

go 1.19
