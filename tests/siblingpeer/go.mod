module zq/siblingpeer

go 1.19
