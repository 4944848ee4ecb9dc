# Makes the R-written fixtures of tests/host/cli/test_rfiles.cpp, once:
#     cd tests/data/r && Rscript make.R
# Base R only (write.csv); the data frames are made here, small enough that
# the test's numbers are worked out by hand in its comments.

# Eight records, every time distinct; risk.score orders them so that 24 of
# the 27 usable pairs are concordant (Harrell's C = 8/9).
base <- data.frame(
    time         = c(3, 5, 7, 8, 9, 11, 12, 15),
    status       = c(1, 1, 1, 1, 1, 1, 0, 0),
    age          = c(61, 70, 55, 48, 66, 59, 73, 50),
    in.subcohort = c(1, 0, 1, 1, 0, 1, 0, 1),
    hos.cat      = factor(c("low", "high", "high", "low", "low", "high", "low", "high")),
    risk.score   = c(0.9, 0.7, 0.8, 0.4, 0.5, 0.2, 0.3, 0.1)
)
# Dotted names as write.csv writes them, with its column of row names.
write.csv(base, "dotted.csv")

# a.b read as a_b would take the name of the column a_b.
collide <- data.frame(time = base$time, status = base$status, a_b = 1:8, a.b = 8:1)
write.csv(collide, "collide.csv", row.names = FALSE)

# Missing values of three kinds in the numeric columns: NA (age, line 3),
# NaN (score, line 5) and a NaN of age (line 8). R's write.csv writes a NaN
# of a double column as NA; a NaN reaches a CSV file as text, as
# as.character() and format() write it (and readr's write_csv): the two
# columns are written from as.character(), which keeps NA as NA.
nan <- data.frame(time = base$time, status = base$status,
                  age = c(61, NA, 55, 48, 66, 59, NaN, 50),
                  score = c(0.9, 0.7, 0.8, NaN, 0.5, 0.2, 0.3, 0.1))
nan$age <- as.character(nan$age)
nan$score <- as.character(nan$score)
write.csv(nan, "nan.csv", row.names = FALSE, quote = FALSE)

# Inf and -Inf as write.csv writes them: Inf in age on line 4, -Inf in
# score on line 6.
inf <- data.frame(time = base$time, status = base$status,
                  age = c(61, 70, Inf, 48, 66, 59, 73, 50),
                  score = c(0.9, 0.7, 0.8, 0.4, -Inf, 0.2, 0.3, 0.1))
write.csv(inf, "inf.csv", row.names = FALSE)

# BY groups: sex 1 is the eight records above (C = 8/9); sex 2 the same
# times with scores rising with time, so that every usable pair is discordant (C = 0).
by <- rbind(data.frame(sex = 1, base[, c("time", "status", "risk.score")]),
            data.frame(sex = 2, time = base$time, status = base$status,
                       risk.score = c(0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8)))
write.csv(by, "by.csv", row.names = FALSE)

# The README's scoring example: a colon-like data set of 80 records (age,
# the treatment arm rx as a factor, nodes with missing values), split into
# a half that is fitted and a held-out half that is scored.
set.seed(40)
n <- 80
colon <- data.frame(age = round(rnorm(n, 60, 10)),
                    rx = factor(sample(c("Obs", "Lev", "Lev+5FU"), n, replace = TRUE)),
                    nodes = rpois(n, 3))
colon$nodes[c(7, 33, 61)] <- NA
lp <- 0.03 * (colon$age - 60) + 0.15 * ifelse(is.na(colon$nodes), 3, colon$nodes) -
      0.5 * (colon$rx == "Lev+5FU")
ev <- round(rexp(n, exp(lp) / 900)) + 1
cens <- round(runif(n, 300, 2500))
colon$time <- pmin(ev, cens)
colon$status <- as.integer(ev <= cens)
half <- sample(n, n / 2)
write.csv(colon[half, ], "colon_fit.csv", row.names = FALSE)
write.csv(colon[-half, ], "colon_new.csv", row.names = FALSE)

# A logical event indicator, as write.csv writes R's logicals (TRUE and
# FALSE), with its column of row names: the records of dotted.csv.
logical <- data.frame(time = base$time, status = base$status == 1, risk.score = base$risk.score)
write.csv(logical, "logical.csv")
