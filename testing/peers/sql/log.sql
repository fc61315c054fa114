-- Game logs: monthly pay tables, the card gift log and the wish counters.
CREATE DATABASE IF NOT EXISTS log DEFAULT CHARACTER SET utf8mb4;

-- Model of the monthly pay tables pay_YYMM; create one with
-- CALL log.create_pay_table('2412').
CREATE TABLE IF NOT EXISTS log.pay_template (
  id         BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  userid     BIGINT NOT NULL,
  dataid     INT NOT NULL,
  data_value BIGINT NOT NULL DEFAULT 0,
  money      BIGINT NOT NULL DEFAULT 0,
  status     TINYINT NOT NULL DEFAULT 0,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  KEY idx_user (userid)
) ENGINE = InnoDB;

DELIMITER //
CREATE PROCEDURE log.create_pay_table(IN yymm CHAR(4))
BEGIN
  IF yymm NOT REGEXP '^[0-9]{4}$' THEN
    SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'month must be four digits YYMM';
  END IF;
  SET @ddl = CONCAT('CREATE TABLE IF NOT EXISTS log.pay_', yymm, ' LIKE log.pay_template');
  PREPARE stmt FROM @ddl;
  EXECUTE stmt;
  DEALLOCATE PREPARE stmt;
END //
DELIMITER ;

CREATE TABLE IF NOT EXISTS log.receivecardlog (
  id          BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  userid      BIGINT NOT NULL,
  data_value  BIGINT NOT NULL DEFAULT 0,
  created_at  DATETIME NOT NULL,
  create_date VARCHAR(6) NOT NULL,
  `before`    BIGINT NOT NULL DEFAULT 0,
  `after`     BIGINT NOT NULL DEFAULT 0,
  KEY idx_user (userid)
) ENGINE = InnoDB;

CREATE TABLE IF NOT EXISTS log.wish_user_log (
  id                  BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  userid              BIGINT NOT NULL,
  login_date_count    INT NOT NULL DEFAULT 0,
  recharge_date_count INT NOT NULL DEFAULT 0,
  receive_date        DATE NOT NULL DEFAULT '0000-00-00',
  receive50_date      DATE NOT NULL DEFAULT '0000-00-00',
  fish_receive_count  VARCHAR(255) NOT NULL DEFAULT '',
  fishbi_receive      VARCHAR(255) NOT NULL DEFAULT '',
  UNIQUE KEY uk_user (userid)
) ENGINE = InnoDB;
